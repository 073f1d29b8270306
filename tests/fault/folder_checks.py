"""What the fault tests check in a picture folder after a run, and how they
start one. Shared by kill_at_every_step.py and run_cases.py.

The one invariant: every picture is as it was, or its 98 x 98 bitmap is
there; unrelated files are unchanged; nothing else is left but our own
hidden files.
"""

import os
import re
import shutil
import struct
import subprocess
import time

# Our hidden files: stamped names, those of earlier versions (perhaps cut
# off in ".tmp" by FAT in user space), and files moved aside to free their
# name, which keep it after ".pl-".
TEMPORARY = re.compile(r"^(\.pl[0-9a-f]{8}[0-9a-z]{2}|\.pelorin-[0-9a-f]{4,16}(\.(t(mp?)?)?)?|\.pl-.+)$")
ASIDE = ".pl-"
PICTURE = re.compile(r"(bmp|BMP|jpg|JPG|gif|GIF|wmf|WMF)$")
DONE = "完成資料夾內，所有圖形縮小"
BUSY = "另一個視窗正在縮小此資料夾內的圖形，請稍後再試"


class Failure(Exception):
    """A broken invariant; the message says what and where."""


def output_name(name):
    return name[:-3] + "bmp"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def exists(path):
    """Whether `path` can be opened. A case-insensitive file system in user
    space numbers each spelling of a name apart, and the kernel keeps for a
    while what it was told of one: another spelling of a name just renamed
    away still answers stat() but cannot be opened."""
    try:
        with open(path, "rb"):
            return True
    except FileNotFoundError:
        return False


def is_shrunk_bitmap(path):
    """A 98 x 98 bitmap of 24 bits whose length matches its header."""
    data = read(path)
    if len(data) < 54 or data[:2] != b"BM":
        return False
    width, height = struct.unpack_from("<ii", data, 18)
    bits = struct.unpack_from("<H", data, 28)[0]
    return width == 98 and abs(height) == 98 and bits == 24 and len(data) == 54 + 296 * 98


def mean_colour(path):
    """The mean (red, green, blue) of a 98 x 98 bitmap of ours."""
    data = read(path)
    sums = [0, 0, 0]
    for row in range(98):
        start = 54 + row * 296
        for x in range(98):
            blue, green, red = data[start + 3 * x:start + 3 * x + 3]
            sums[0] += red
            sums[1] += green
            sums[2] += blue
    return tuple(s / (98 * 98) for s in sums)


def snapshot(folder):
    """Every name in the folder with its bytes (or what it is, if no file)."""
    state = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            state[name] = "link to " + os.readlink(path)
        elif os.path.isdir(path):
            state[name] = "folder"
        else:
            state[name] = read(path)
    return state


def check_invariant(folder, before, where):
    after = set(os.listdir(folder))
    problems = []
    for name, data in before.items():
        path = os.path.join(folder, name)
        if not PICTURE.search(name):
            if name not in after or read(path) != data:
                problems.append("unrelated file %s changed" % name)
            continue
        unchanged = name in after and read(path) == data
        # A run stopped between moving a picture aside and giving its bitmap
        # the name: the picture is whole under the hidden name that keeps its
        # own, and the next run gives it back.
        aside = os.path.join(folder, ASIDE + name)
        unchanged = unchanged or (ASIDE + name in after and read(aside) == data)
        out = os.path.join(folder, output_name(name))
        converted = exists(out) and is_shrunk_bitmap(out)
        if not (unchanged or converted):
            problems.append("picture %s lost" % name)
    expected = set(before) | {output_name(n) for n in before if PICTURE.search(n)}
    for name in after - expected:
        if not TEMPORARY.match(name):
            problems.append("unexpected file %s" % name)
    if problems:
        raise Failure("after %s: %s" % (where, "; ".join(problems)))


def check_finished(folder, before, where):
    after = os.listdir(folder)
    for name in before:
        if PICTURE.search(name):
            out = os.path.join(folder, output_name(name))
            if not (exists(out) and is_shrunk_bitmap(out)):
                raise Failure("the run after %s left %s unconverted" % (where, name))
            if output_name(name) != name and name in after:
                raise Failure("the run after %s kept %s" % (where, name))
    left = [n for n in after if TEMPORARY.match(n)]
    if left:
        raise Failure("hidden files left after the run after %s: %s" % (where, left))


def copy_files(source, folder):
    """Copies the files of `source` (a flat folder) into a new `folder`:
    new inodes and times, and nothing FAT cannot keep (modes, owners)."""
    # A FUSE daemon hears that a file was closed only some time after the
    # close (its release comes in the background), and until then may
    # refuse to remove it or its folder: on busy cores that takes a while.
    for _ in range(40):
        shutil.rmtree(folder, ignore_errors=True)
        if not os.path.lexists(folder):
            break
        time.sleep(0.05)
    os.mkdir(folder)
    for name in os.listdir(source):
        shutil.copyfile(os.path.join(source, name), os.path.join(folder, name))


def run_env(work):
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime)


def shrink(shrink_folder, folder, env, prefix=()):
    """Runs the shrink run over `folder` (under `prefix`, e.g. strace);
    returns (exit status, what it printed)."""
    run = subprocess.run(list(prefix) + [shrink_folder, folder], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return run.returncode, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
