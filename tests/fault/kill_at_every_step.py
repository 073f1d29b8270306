#!/usr/bin/python3
"""Kills the shrink run at every call that changes the folder, in turn, and
checks after each kill that no picture was lost.

For each of the system calls below and for N = 1, 2, ...: a fresh sample
folder, the run started under strace, which kills it with SIGKILL when it
makes that call for the Nth time. Then the one invariant: every picture is
unchanged or its 98 x 98 bitmap is there, unrelated files are unchanged,
nothing is left over but our own hidden files, and a second run finishes
the work. N grows until the run gets through without meeting the Nth call.

Usage: kill_at_every_step.py SHRINK_FOLDER MAKE_SAMPLE [--on KIND]
           [--between copy|remount] [--calls CALL,...]
  --on KIND      the folder lies on a fresh exfat, fat or ext4 image (root)
  --between      before the second run, copy the folder to new files and
                 times, or mount its file system again on another device
  --calls        only these system calls
Exit status 77: the machine cannot mount that file system (the reason is
printed).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import folder_checks as checks  # noqa: E402
import mounts  # noqa: E402

SYSCALLS = ["write", "fsync", "rename", "renameat", "renameat2", "link", "linkat",
            "unlink", "unlinkat"]


def main():
    # Each line as it is printed, so that what was done shows even when the
    # test is ended from outside (its time limit).
    sys.stdout.reconfigure(line_buffering=True)
    parser = argparse.ArgumentParser()
    parser.add_argument("shrink_folder")
    parser.add_argument("make_sample")
    parser.add_argument("--on", choices=mounts.KINDS)
    parser.add_argument("--between", choices=["copy", "remount"])
    parser.add_argument("--calls", default=",".join(SYSCALLS))
    args = parser.parse_args()
    if args.between == "remount" and not args.on:
        parser.error("--between remount needs --on")

    work = tempfile.mkdtemp(prefix="pelorin-fault-")
    env = checks.run_env(work)
    template = os.path.join(work, "template")
    mounted = None
    kills = 0
    try:
        subprocess.run(["/usr/bin/python3", args.make_sample, template], check=True, stdout=subprocess.DEVNULL)
        before = checks.snapshot(template)
        try:
            mounted = mounts.Mounted(args.on, work) if args.on else None
        except mounts.Unavailable as e:
            print("SKIP: %s" % e)
            sys.exit(77)
        base = mounted.where if mounted else work
        for call in args.calls.split(","):
            n = 1
            while True:
                folder = os.path.join(base, "run")
                checks.copy_files(template, folder)
                where = "a kill at %s #%d%s" % (call, n, " on " + args.on if args.on else "")
                status, said = checks.shrink(
                    args.shrink_folder, folder, env,
                    ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                     "-e", "inject=%s:signal=KILL:when=%d" % (call, n)])
                if status not in (-signal.SIGKILL, 128 + signal.SIGKILL):
                    if status != 0:
                        raise checks.Failure("the run with %s not reached ended with %d: %s" % (where, status, said))
                    break
                kills += 1
                checks.check_invariant(folder, before, where)
                if args.between == "copy":
                    copy = os.path.join(base, "copy")
                    checks.copy_files(folder, copy)
                    shutil.rmtree(folder)
                    folder = copy
                    where += ", the folder copied"
                elif args.between == "remount":
                    device = mounted.device()
                    mounted.remount()
                    if mounted.device() == device:
                        raise checks.Failure("mounted again under the same device number %x" % device)
                    where += ", mounted again on another device"
                status, said = checks.shrink(args.shrink_folder, folder, env)
                if status != 0:
                    raise checks.Failure("the run after %s did not complete: %s" % (where, said))
                checks.check_finished(folder, before, where)
                n += 1
            print("%s: killed at each of its %d calls, nothing lost" % (call, n - 1))
    except checks.Failure as e:
        print("FAIL: %s" % e)
        print("fault_injection: %d passed, 1 failed" % kills)
        sys.exit(1)
    finally:
        if mounted:
            mounted.close()
        shutil.rmtree(work, ignore_errors=True)
    print("fault_injection: %d passed, 0 failed" % kills)


if __name__ == "__main__":
    main()
