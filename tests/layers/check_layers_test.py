#!/usr/bin/python3
"""check_layers.py on small trees, against the real table of
docs/architecture.md and against small tables: one row per case, each
with the include it plants and whether the check must call it a crossing.

Usage: check_layers_test.py ROOT (the source tree, for its table)
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

ROOT = None

# (name, file planted, the include it holds, crossing expected)
INCLUDE_CASES = [
    ("a folder includes its own header", "codecs/picture.cpp", "codecs/picture.h", False),
    ("a subfolder includes its folder's header", "codecs/wmf/wmf_text.cpp", "codecs/picture.h", False),
    ("one level down", "codecs/picture.cpp", "platform/error.h", False),
    ("two levels down", "shrink/run.cpp", "platform/error.h", False),
    ("down through a folder named in the row", "shrink/run.cpp", "codecs/picture.h", False),
    ("everything above", "app/form1.cpp", "storage/bitmap_output.h", False),
    ("the window's tools include the app", "tools/headless_run.h", "app/form1.h", False),
    ("a test header is no folder's", "codecs/picture.cpp", "support/files.h", False),
    ("a system header", "storage/bitmap_output.cpp", "xxhash.h", False),
    ("the base includes a codec", "platform/files.cpp", "codecs/picture.h", True),
    ("a codec includes the window toolkit", "codecs/picture.cpp", "forms/form.h", True),
    ("a metafile player includes the sandbox", "codecs/wmf/wmf_text.cpp", "sandbox/decoder_pool.h", True),
    ("the sandbox includes the imaging layer", "sandbox/decoder_pool.h", "imaging/library.h", True),
    ("storage includes the run above it", "storage/bitmap_committer.h", "shrink/run.h", True),
    ("the imaging layer includes storage beside it", "imaging/draw_picture.cpp", "storage/bitmap_output.h", True),
    ("the toolkit includes the app", "forms/form.cpp", "app/form1.h", True),
]

# (name, {layer: folders it links}, crossings expected)
LINK_CASES = [
    ("links as the table allows", {"codecs": {"platform"}, "shrink": {"platform", "imaging", "storage"}}, []),
    ("links further down than it names", {"shrink": {"codecs"}}, []),
    ("links a folder beside it", {"storage": {"imaging"}}, [("storage", "imaging")]),
    ("links a folder above it", {"codecs": {"platform", "sandbox"}}, [("codecs", "sandbox")]),
    ("a layer without a row", {"widgets": {"platform"}}, [("widgets", None)]),
]

SMALL_TABLE = """\
| Folder | Holds | May use |
|---|---|---|
| `base/` | the base | Qt Core |
| `mid/` | the middle | base (for its errors); Qt Gui |
| `mid/sub/` | a part of mid | as mid; libfoo |
| `side/` | beside mid | base |
| `top/` | the top | everything above |
| `extra/` | below top in the table | mid, side (not top) |
"""

# (name, table, {folder: folders it may use} expected, or the error's words)
TABLE_CASES = [
    ("reasons in parentheses name nothing", SMALL_TABLE,
     {"base": set(), "mid": {"base"}, "side": {"base"}, "top": {"base", "mid", "side"},
      "extra": {"base", "mid", "side"}}),
    ("a subfolder's row that allows more than its folder", SMALL_TABLE.replace("as mid; libfoo", "side; libfoo"),
     "must say 'as mid'"),
    ("no table", "Some text without a table.\n", "no table"),
]


def plant(root, path, include):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "a", encoding="utf-8") as f:
        f.write(f'#include "{include}"\n')


class CheckLayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, check_layers.TABLE), encoding="utf-8") as f:
            cls.allowed = check_layers.closure(check_layers.parse_table(f.read()))

    def test_include_crossings(self):
        for name, path, include, crossing in INCLUDE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                plant(root, path, include)
                found = list(check_layers.include_crossings(root, self.allowed))
                want = [(path, 1, include, path.split("/")[0])] if crossing else []
                self.assertEqual(found, want)

    def test_link_crossings(self):
        for name, uses, want in LINK_CASES:
            with self.subTest(name):
                self.assertEqual(list(check_layers.link_crossings(uses, self.allowed)), want)

    def test_tables(self):
        for name, text, want in TABLE_CASES:
            with self.subTest(name):
                if isinstance(want, str):
                    with self.assertRaisesRegex(ValueError, want):
                        check_layers.parse_table(text)
                else:
                    self.assertEqual(check_layers.closure(check_layers.parse_table(text)), want)

    def test_main_fails_on_a_crossing_and_names_it(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, check_layers.TABLE), "w", encoding="utf-8") as f:
                f.write(SMALL_TABLE)
            plant(root, "mid/sub/a.cpp", "base/b.h")
            self.assertEqual(check_layers.main(["check_layers.py", root]), 0)
            plant(root, "side/c.cpp", "mid/d.h")
            self.assertEqual(check_layers.main(["check_layers.py", root]), 1)


if __name__ == "__main__":
    ROOT = sys.argv.pop(1)
    unittest.main()
