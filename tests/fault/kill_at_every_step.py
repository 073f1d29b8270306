#!/usr/bin/python3
"""Kills the shrink run at every call that changes the folder, in turn, and
checks after each kill that no picture was lost.

For each of the system calls below and for N = 1, 2, ...: a fresh sample
folder, the run started under strace, which kills it with SIGKILL when it
makes that call for the Nth time. Then the one invariant: every picture is
unchanged or its 98 x 98 bitmap is there, unrelated files are unchanged,
nothing is left over but our own temporary files, and a second run finishes
the work. N grows until the run gets through without meeting the Nth call.

Usage: kill_at_every_step.py SHRINK_FOLDER MAKE_SAMPLE
"""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

SYSCALLS = ["write", "fsync", "rename", "renameat", "renameat2", "link", "linkat",
            "unlink", "unlinkat"]
TEMPORARY = re.compile(r"^\.pelorin-[0-9a-f]{16}\.tmp$")
PICTURE = re.compile(r"(bmp|BMP|jpg|JPG|gif|GIF|wmf|WMF)$")


def output_name(name):
    return name[:-3] + "bmp"


def is_shrunk_bitmap(path):
    """A 98 x 98 bitmap of 24 bits whose length matches its header."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 54 or data[:2] != b"BM":
        return False
    width, height = struct.unpack_from("<ii", data, 18)
    bits = struct.unpack_from("<H", data, 28)[0]
    return width == 98 and abs(height) == 98 and bits == 24 and len(data) == 54 + 296 * 98


def snapshot(folder):
    state = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            state[name] = f.read()
    return state


def check_invariant(folder, before, where):
    after = set(os.listdir(folder))
    problems = []
    for name, data in before.items():
        path = os.path.join(folder, name)
        if not PICTURE.search(name):
            if name not in after or open(path, "rb").read() != data:
                problems.append("unrelated file %s changed" % name)
            continue
        unchanged = name in after and open(path, "rb").read() == data
        out = os.path.join(folder, output_name(name))
        converted = os.path.exists(out) and is_shrunk_bitmap(out)
        if not (unchanged or converted):
            problems.append("picture %s lost" % name)
    expected = set(before) | {output_name(n) for n in before if PICTURE.search(n)}
    for name in after - expected:
        if not TEMPORARY.match(name):
            problems.append("unexpected file %s" % name)
    if problems:
        raise SystemExit("FAIL after a kill at %s: %s" % (where, "; ".join(problems)))


def check_finished(folder, before, where):
    after = os.listdir(folder)
    for name in before:
        if PICTURE.search(name):
            out = os.path.join(folder, output_name(name))
            if not (os.path.exists(out) and is_shrunk_bitmap(out)):
                raise SystemExit("FAIL: the run after a kill at %s left %s unconverted" % (where, name))
            if output_name(name) != name and name in after:
                raise SystemExit("FAIL: the run after a kill at %s kept %s" % (where, name))
    left = [n for n in after if TEMPORARY.match(n)]
    if left:
        raise SystemExit("FAIL: temporary files left after the run: %s" % left)


def main():
    shrink_folder, make_sample = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="pelorin-fault-")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=work)
    template = os.path.join(work, "template")
    subprocess.run(["/usr/bin/python3", make_sample, template], check=True, stdout=subprocess.DEVNULL)
    before = snapshot(template)
    kills = 0
    try:
        for call in SYSCALLS:
            n = 1
            while True:
                folder = os.path.join(work, "run")
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(template, folder)
                where = "%s #%d" % (call, n)
                run = subprocess.run(
                    ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                     "-e", "inject=%s:signal=KILL:when=%d" % (call, n), shrink_folder, folder],
                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                if run.returncode != -signal.SIGKILL and run.returncode != 128 + signal.SIGKILL:
                    if run.returncode != 0:
                        raise SystemExit("FAIL: the run with %s not reached ended with %d: %s"
                                         % (where, run.returncode, run.stderr.decode(errors="replace")))
                    break
                kills += 1
                check_invariant(folder, before, where)
                again = subprocess.run([shrink_folder, folder], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                if again.returncode != 0:
                    raise SystemExit("FAIL: the run after a kill at %s did not complete: %s"
                                     % (where, again.stdout.decode(errors="replace")))
                check_finished(folder, before, where)
                n += 1
            print("%s: killed at each of its %d calls, nothing lost" % (call, n - 1))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("fault_injection: %d passed, 0 failed" % kills)


if __name__ == "__main__":
    main()
