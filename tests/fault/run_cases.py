#!/usr/bin/python3
"""The shrink run while the world moves: pictures saved anew during the
run, two runs on one folder, the folder renamed or swapped for a link, the
file systems of cards and sticks, and a picture the user may not write.

Each row starts the real run (shrink_folder) and checks the invariant of
folder_checks.py: every picture is as it was (or as another program made
it meanwhile), or its 98 x 98 bitmap is there, made from what the picture
held when it was read; and nothing outside the folder changed. Rows that
must act while the run is under way hold the run at the first call that
gives a bitmap its name (strace delays the first linkat and the first
renameat2) and act then, so the race is certain.

Usage: run_cases.py SHRINK_FOLDER ROW
Exit status 77: the machine lacks what the row needs (the reason is
printed).
"""

import contextlib
import os
import platform
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import folder_checks as checks  # noqa: E402
import mounts  # noqa: E402

RED = (220, 30, 30)
BLUE = (30, 60, 220)
# How long the first linkat and the first renameat2 are each held
# (microseconds): long enough for any row to act, however slow the machine.
HOLD_US = 4000000
# The calls that give a bitmap its name: a link for one written without a
# name, a rename for one under a hidden name (or exchanged with the
# file it replaces).
NAMING_CALLS = {"x86_64": {"linkat": 265, "renameat2": 316},
                "aarch64": {"linkat": 37, "renameat2": 276}}.get(platform.machine())


class Skip(Exception):
    pass


def picture(path, colour, size=(160, 120)):
    image = Image.new("RGB", size, colour)
    if path.lower().endswith("bmp"):
        image.save(path, "BMP")
    else:
        image.save(path, "JPEG", quality=90)


def make_pictures(folder, colour, names, size=(160, 120)):
    os.makedirs(folder, exist_ok=True)
    for name in names:
        picture(os.path.join(folder, name), colour, size)


NAMES = ["p%02d.jpg" % i for i in range(10)] + ["own.bmp", "LOUD.JPG"]


@contextlib.contextmanager
def card_of(ctx, kind):
    """A `kind` image mounted in the work folder for the row (skipped where
    the machine cannot mount one), closed however the row ends."""
    try:
        card = mounts.Mounted(kind, ctx.work)
    except mounts.Unavailable as e:
        raise Skip(str(e))
    try:
        yield card
    finally:
        card.close()


def close_to(colour, wanted, tolerance=25):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


class Held:
    """The run over `folder`, held at its first linkat and at its first
    renameat2, each until `HOLD_US` has passed; `wait_for_hold()` returns
    once it is held at the first of them and its other threads, which write
    the next bitmaps meanwhile, have written all they may before a name is
    given."""

    def __init__(self, shrink_folder, folder, env, calls=("linkat", "renameat2")):
        if NAMING_CALLS is None:
            raise Skip("no system call numbers known for %s" % platform.machine())
        self.folder = folder
        self.calls = {str(NAMING_CALLS[call]) for call in calls}
        self.process = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + ",".join(calls),
             "-e", "inject=%s:delay_enter=%d:when=1" % (",".join(calls), HOLD_US), shrink_folder, folder],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def in_naming_call(self):
        """True when a thread of the run (strace's child) is held entering
        linkat or renameat2."""
        pid = self.process.pid
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = f.read().split()
            for child in children:
                for task in os.listdir("/proc/%s/task" % child):
                    with open("/proc/%s/task/%s/syscall" % (child, task)) as f:
                        if f.read().split()[0] in self.calls:
                            return True
        except (OSError, IndexError):
            pass
        return False

    def wait_for_hold(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise checks.Failure("the run ended before it renamed anything: %s" % self.result()[1])
            if self.in_naming_call():
                self._wait_until_settled(deadline)
                return
            time.sleep(0.002)
        raise checks.Failure("the run never gave a bitmap a name")

    def _wait_until_settled(self, deadline):
        """Returns once the folder's names and sizes stayed the same for
        0.2 s."""
        def listing():
            sizes = []
            for name in sorted(os.listdir(self.folder)):
                try:
                    sizes.append((name, os.lstat(os.path.join(self.folder, name)).st_size))
                except FileNotFoundError:
                    pass  # gone meanwhile: the next listing differs
            return sizes
        last = listing()
        while time.monotonic() < deadline:
            time.sleep(0.2)
            now = listing()
            if now == last:
                return
            last = now
        raise checks.Failure("the held run never stopped writing")

    def result(self):
        out, _ = self.process.communicate(timeout=120)
        return self.process.returncode, out.decode(errors="replace")


def check_changed_pictures(folder, new, said, status):
    """Each picture replaced during the run by `new[name]` (blue) is that
    new content still, or gone with a blue bitmap in its place."""
    problems = []
    for name, data in new.items():
        path = os.path.join(folder, name)
        out = os.path.join(folder, checks.output_name(name))
        if os.path.exists(path) and checks.read(path) == data:
            continue
        if os.path.exists(out) and checks.is_shrunk_bitmap(out) and close_to(checks.mean_colour(out), BLUE):
            continue
        problems.append("%s: its new version is lost%s" % (
            name, " (its bitmap shows the old one)" if os.path.exists(out) and checks.is_shrunk_bitmap(out) else ""))
    left = [n for n in os.listdir(folder) if checks.TEMPORARY.match(n) or "recovered" in n]
    if left:
        problems.append("left behind: %s" % left)
    if problems:
        raise checks.Failure("; ".join(problems))
    # The first picture was read before it changed, so the run cannot have
    # gone through; it names a picture whose new version is kept.
    if status != 3 or not any("[ %s ]" % n in said for n in new):
        raise checks.Failure("the run did not stop at a changed picture: %d %s" % (status, said))


def replace_each_by_rename(folder, names):
    new = {}
    for name in names:
        staged = os.path.join(folder, "staged-" + name + ".new")
        picture(staged, BLUE, (140, 100))
        new[name] = checks.read(staged)
        os.rename(staged, os.path.join(folder, name))
    return new


def rewrite_each_in_place(folder, names):
    new = {}
    for name in names:
        staged = os.path.join(os.path.dirname(folder), "staged.new" + name[-4:])
        picture(staged, BLUE, (140, 100))
        new[name] = checks.read(staged)
        with open(os.path.join(folder, name), "r+b") as f:  # the same inode
            f.truncate(0)
            f.write(new[name])
        os.remove(staged)
    return new


def changed_during_the_run(ctx, change):
    folder = os.path.join(ctx.work, "pictures")
    make_pictures(folder, RED, NAMES)
    run = Held(ctx.shrink_folder, folder, ctx.env)
    run.wait_for_hold()
    new = change(folder, NAMES)
    status, said = run.result()
    check_changed_pictures(folder, new, said, status)


def row_picture_renamed_over_during_the_run(ctx):
    changed_during_the_run(ctx, replace_each_by_rename)


def row_picture_written_in_place_during_the_run(ctx):
    changed_during_the_run(ctx, rewrite_each_in_place)


def row_two_runs_started_together(ctx):
    trials = 30
    outcomes = {"done": 0, "refused": 0, "entry error": 0}
    template = os.path.join(ctx.work, "template")
    # Photographs large enough that the two runs overlap for a while.
    make_pictures(template, RED, ["photo%02d.jpg" % i for i in range(40)], (1600, 1200))
    make_pictures(template, RED, ["plan%02d.bmp" % i for i in range(4)])
    before = checks.snapshot(template)
    for trial in range(trials):
        folder = os.path.join(ctx.work, "run")
        checks.copy_files(template, folder)
        runs = [subprocess.Popen([ctx.shrink_folder, folder], env=ctx.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL) for _ in range(2)]
        said = [r.communicate(timeout=120)[0].decode(errors="replace") for r in runs]
        where = "two runs started together, trial %d" % (trial + 1)
        checks.check_invariant(folder, before, where)
        for text in said:
            if checks.DONE in text:
                outcomes["done"] += 1
            elif checks.BUSY in text:
                outcomes["refused"] += 1
            elif "圖形轉換到 [ " in text:
                outcomes["entry error"] += 1  # began after the other had converted its entries
            else:
                raise checks.Failure("%s: a run said %r" % (where, text))
        if not any(checks.DONE in text for text in said):
            raise checks.Failure("%s: neither run completed: %s" % (where, said))
        checks.check_finished(folder, before, where)
    print("two runs started together, %d trials: %s" % (trials, outcomes))


def row_second_run_while_the_first_is_held(ctx):
    folder = os.path.join(ctx.work, "pictures")
    make_pictures(folder, RED, NAMES)
    before = checks.snapshot(folder)
    first = Held(ctx.shrink_folder, folder, ctx.env)
    first.wait_for_hold()
    during = checks.snapshot(folder)
    status, said = checks.shrink(ctx.shrink_folder, folder, ctx.env)
    if status != 3 or checks.BUSY not in said:
        raise checks.Failure("the second run was not refused: %d %s" % (status, said))
    if checks.snapshot(folder) != during:
        raise checks.Failure("the refused run changed the folder")
    status, said = first.result()
    if status != 0:
        raise checks.Failure("the first run did not complete: %s" % said)
    checks.check_finished(folder, before, "a second run refused")


def moved_during_the_run(ctx, move):
    """Holds the run, lets `move(folder, elsewhere)` change what the folder's
    path leads to, and checks that only the original folder changed."""
    folder = os.path.join(ctx.work, "pictures")
    moved = folder + ".moved"
    elsewhere = os.path.join(ctx.work, "elsewhere")
    make_pictures(folder, RED, NAMES)
    make_pictures(elsewhere, BLUE, NAMES + ["other.gif"])
    before = checks.snapshot(folder)
    outside = checks.snapshot(elsewhere)
    run = Held(ctx.shrink_folder, folder, ctx.env)
    run.wait_for_hold()
    move(folder, moved, elsewhere)
    status, said = run.result()
    if checks.snapshot(elsewhere) != outside:
        raise checks.Failure("the run changed the folder it was never started on")
    if os.path.isdir(folder) and not os.path.islink(folder) and checks.snapshot(folder) != outside:
        raise checks.Failure("the run changed the folder put in the place of its own")
    checks.check_invariant(moved, before, "the folder moved during the run")
    if status != 3 or "[ " not in said:
        raise checks.Failure("the run did not stop when its folder moved: %d %s" % (status, said))


def row_folder_renamed_during_the_run(ctx):
    moved_during_the_run(ctx, lambda folder, moved, elsewhere: os.rename(folder, moved))


def row_folder_swapped_for_a_link_during_the_run(ctx):
    def swap(folder, moved, elsewhere):
        os.rename(folder, moved)
        os.symlink(elsewhere, folder)
    moved_during_the_run(ctx, swap)


def row_folder_replaced_by_another_during_the_run(ctx):
    def replace(folder, moved, elsewhere):
        os.rename(folder, moved)
        checks.copy_files(elsewhere, folder)
        shutil.copystat(elsewhere, folder)
    moved_during_the_run(ctx, replace)


def open_in(pid, names):
    """Which of `names` the process `pid` or any process under it (the run
    under strace, its decoding helpers) has open."""
    found = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                found.add(os.path.basename(os.readlink("/proc/%d/fd/%s" % (pid, fd))))
            except OSError:
                pass  # closed meanwhile
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(child) for child in f.read().split()]
    except OSError:
        return found & set(names)  # ended meanwhile
    for child in children:
        found |= open_in(child, names)
    return found & set(names)


def row_rerun_has_no_bitmap_open_that_it_saves_over(ctx):
    """A run stopped between saving logo.bmp and removing logo.gif leaves
    both, and the next run lists both: it saves logo.gif's bitmap over
    logo.bmp. exFAT in user space replaces a name in two steps, and a file
    opened then is not found, which stopped that run at logo.bmp. Held at
    that save, the run must have none of those bitmaps open, and it must
    then finish the work."""
    try:
        card = mounts.Mounted("exfat", ctx.work)
    except mounts.Unavailable as e:
        raise Skip(str(e))
    try:
        first = os.path.join(card.where, "first")
        sources = ["logo.gif", "photo.jpg", "SHOT.JPG"]
        bitmaps = [checks.output_name(name) for name in sources]
        make_pictures(first, RED, sources)
        before = checks.snapshot(first)
        status, said = checks.shrink(ctx.shrink_folder, first, ctx.env)
        if status != 0:
            raise checks.Failure("the first run did not complete: %s" % said)
        # Each source beside its bitmap, as the stopped run left them. The
        # run lists a source before its bitmap, so that reading ahead would
        # open the bitmap before its source's is saved over it: exFAT in
        # user space lists the newest file first.
        folder = os.path.join(card.where, "DCIM")
        os.mkdir(folder)
        for name in bitmaps:
            shutil.copyfile(os.path.join(first, name), os.path.join(folder, name))
        for name in sources:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(before[name])
        listed = os.listdir(folder)
        if max(listed.index(name) for name in sources) > min(listed.index(name) for name in bitmaps):
            raise checks.Failure("the folder lists a bitmap before a source: %s" % listed)
        run = Held(ctx.shrink_folder, folder, ctx.env)
        run.wait_for_hold()
        opened = open_in(run.process.pid, bitmaps)
        still_held = run.in_naming_call()
        status, said = run.result()
        if not still_held:
            raise checks.Failure("the run was no longer held when its descriptors were read")
        if opened:
            raise checks.Failure("while saving over them the run had open %s" % sorted(opened))
        if status != 0:
            raise checks.Failure("the run after the stopped one did not complete: %s" % said)
        checks.check_finished(folder, before, "a stopped run")
    finally:
        card.close()


def on_a_card(ctx, kind):
    with card_of(ctx, kind) as card:
        folder = os.path.join(card.where, "DCIM")
        # photo.BMP's output photo.bmp is its own name there.
        make_pictures(folder, RED, ["photo.BMP", "SHOT.JPG", "small.gif", "plan.bmp", "note.txt.jpg"])
        with open(os.path.join(folder, "readme.txt"), "w") as f:
            f.write("left alone\n")
        before = checks.snapshot(folder)
        status, said = checks.shrink(ctx.shrink_folder, folder, ctx.env)
        if status != 0:
            raise checks.Failure("the run on %s did not complete: %s" % (kind, said))
        checks.check_finished(folder, before, "a run on " + kind)
        names = set(os.listdir(folder))
        wanted = {checks.output_name(n) for n in before if checks.PICTURE.search(n)} | {"readme.txt"}
        if names != wanted:
            raise checks.Failure("on %s the folder holds %s where %s was wanted" % (kind, sorted(names), sorted(wanted)))


def row_case_insensitive_exfat(ctx):
    on_a_card(ctx, "exfat")


def row_case_insensitive_fat(ctx):
    on_a_card(ctx, "fat")


def row_picture_the_user_may_not_write(ctx):
    if os.geteuid() != 0:
        raise Skip("only root can make a file of another owner and run as another user")
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        raise Skip("there is no user nobody")
    os.chmod(ctx.work, 0o755)
    # The program where the user may run it, whatever the build folder's modes.
    program = os.path.join(ctx.work, "shrink_folder")
    shutil.copy(ctx.shrink_folder, program)
    home = os.path.join(ctx.work, "home")
    folder = os.path.join(ctx.work, "pictures")
    names = ["mine%02d.jpg" % i for i in range(4)] + ["roots.jpg"]
    make_pictures(folder, RED, names)
    os.makedirs(home)
    for path in [home, folder] + [os.path.join(folder, n) for n in names if n != "roots.jpg"]:
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
    os.chmod(os.path.join(folder, "roots.jpg"), 0o644)  # root's: only root may write to it
    before = checks.snapshot(folder)
    env = dict(ctx.env, HOME=home, XDG_RUNTIME_DIR=home)
    status, said = checks.shrink(program, folder, env,
                                 ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                                  "--clear-groups"])
    checks.check_invariant(folder, before, "a run as nobody")
    roots = os.path.join(folder, "roots.jpg")
    if not os.path.exists(roots) or checks.read(roots) != before["roots.jpg"] or \
            os.path.exists(os.path.join(folder, "roots.bmp")):
        raise checks.Failure("the picture the user may not write was converted")
    if status != 3 or "[ roots.jpg ]" not in said:
        raise checks.Failure("the run did not name the picture the user may not write: %d %s" % (status, said))


def row_same_size_write_in_place_held_at_the_move(ctx):
    """An edit of the same size (an EXIF orientation byte) written in place
    in the moment before the source is moved away, after the last look at
    it: held there, the write must keep the picture as it is now."""
    folder = os.path.join(ctx.work, "pictures")
    make_pictures(folder, RED, NAMES)
    # The first renameat2 moves the first source away: the bitmaps, written
    # without a name here, take theirs with linkat.
    run = Held(ctx.shrink_folder, folder, ctx.env, calls=("renameat2",))
    run.wait_for_hold()
    new = {}
    for name in NAMES:
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            continue  # moved away already: it is the one held
        data = bytearray(checks.read(path))
        data[len(data) // 2] ^= 0x01
        with open(path, "r+b") as f:
            f.write(data)
        new[name] = bytes(data)
    held = [n for n in NAMES if n not in new]
    status, said = run.result()
    problems = []
    for name in held:
        aside = [n for n in os.listdir(folder) if checks.TEMPORARY.match(n)]
        problems.append("%s was moved away before the hold%s" % (name, " (%s left)" % aside if aside else ""))
    for name, data in new.items():
        path = os.path.join(folder, name)
        if not (os.path.exists(path) and checks.read(path) == data):
            problems.append("%s: its edit is lost" % name)
    if problems:
        raise checks.Failure("; ".join(problems))
    if status != 3 or not any("[ %s ]" % n in said for n in new):
        raise checks.Failure("the run did not stop at an edited picture: %d %s" % (status, said))


def row_two_hard_linked_names(ctx):
    """Two names of one file: converting the first moves and removes one of
    its names, which is no change of the picture the second name shows."""
    folder = os.path.join(ctx.work, "pictures")
    make_pictures(folder, RED, NAMES)
    os.link(os.path.join(folder, "p03.jpg"), os.path.join(folder, "again.jpg"))
    os.link(os.path.join(folder, "own.bmp"), os.path.join(folder, "OWN2.BMP"))
    before = checks.snapshot(folder)
    status, said = checks.shrink(ctx.shrink_folder, folder, ctx.env)
    if status != 0:
        raise checks.Failure("the run over two names of one file did not complete: %s" % said)
    checks.check_finished(folder, before, "a run over hard links")


def replaced_before_the_press(ctx, replace):
    """Lists the folder as the window does at its start, then, before the
    press, lets `replace(folder, moved, elsewhere)` put another folder at
    its path: the run must change nothing, in either folder, and name the
    first entry. Nothing of the folder may be open while the list waits."""
    folder = os.path.join(ctx.work, "pictures")
    moved = folder + ".moved"
    elsewhere = os.path.join(ctx.work, "elsewhere")
    make_pictures(folder, RED, NAMES)
    make_pictures(elsewhere, BLUE, NAMES)  # a card of the same camera
    before = checks.snapshot(folder)
    outside = checks.snapshot(elsewhere)
    run = subprocess.Popen([ctx.shrink_folder, "--wait", folder], env=ctx.env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    listed = run.stdout.readline().decode(errors="replace")
    if not listed.startswith("listed %d" % len(NAMES)):
        run.kill()
        raise checks.Failure("the scan said %r" % listed)
    held = open_under(run.pid, folder)
    replace(folder, moved, elsewhere)
    out, _ = run.communicate(b"\n", timeout=120)
    said = out.decode(errors="replace")
    if held:
        raise checks.Failure("while the list waited the run held open %s" % sorted(held))
    if checks.snapshot(elsewhere) != outside:
        raise checks.Failure("the run changed the folder that took its path's place")
    if os.path.isdir(folder) and not os.path.islink(folder) and checks.snapshot(folder) != outside:
        raise checks.Failure("the run changed the folder now at its path")
    if checks.snapshot(moved) != before:
        raise checks.Failure("the run changed the folder it listed, now elsewhere")
    if run.returncode != 3 or "[ %s ]" % listed_first(said) not in said:
        raise checks.Failure("the run did not stop at its first entry: %d %s" % (run.returncode, said))


def listed_first(said):
    # The message names the first entry the scan gave, in the folder's order.
    start = said.find("[ ")
    return said[start + 2:said.find(" ]", start)] if start >= 0 else "?"


def open_under(pid, folder):
    """What the process `pid` and those under it have open in `folder`."""
    found = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target == folder or target.startswith(folder + "/"):
                found.add(target)
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(child) for child in f.read().split()]
    except OSError:
        return found
    for child in children:
        found |= open_under(child, folder)
    return found


def row_folder_replaced_by_another_before_the_press(ctx):
    def replace(folder, moved, elsewhere):
        os.rename(folder, moved)
        os.rename(elsewhere, folder)
        os.mkdir(elsewhere)  # kept apart, so its snapshot is of what now is at the path
        for name in os.listdir(folder):
            shutil.copyfile(os.path.join(folder, name), os.path.join(elsewhere, name))
    replaced_before_the_press(ctx, replace)


def row_folder_replaced_by_a_link_before_the_press(ctx):
    def replace(folder, moved, elsewhere):
        os.rename(folder, moved)
        os.symlink(elsewhere, folder)
    replaced_before_the_press(ctx, replace)


def held_open_on_a_card(ctx, kind):
    """A viewer holds SCAN.BMP open while the run converts it into SCAN.bmp:
    the card must stay mounted, nothing may be lost, and after the card is
    mounted again a second run finds the work done."""
    with card_of(ctx, kind) as card:
        folder = os.path.join(card.where, "DCIM")
        names = ["SCAN.BMP", "IMG_0001.JPG", "plan.bmp", "note.gif"]
        make_pictures(folder, RED, names)
        before = checks.snapshot(folder)
        with open(os.path.join(folder, "SCAN.BMP"), "rb") as held:
            viewer = subprocess.Popen(["sleep", "600"], stdin=held)
        try:
            status, said = checks.shrink(ctx.shrink_folder, folder, ctx.env)
            if not os.path.ismount(card.where):
                raise checks.Failure("the %s card was lost while a picture was held open: %s" % (kind, said))
        finally:
            viewer.kill()
            viewer.wait()
        # FUSE keeps a removed file that is still open as ".fuse_hidden…"
        # until it is closed; the viewer is gone now.
        checks.check_invariant(folder, before, "a run on %s with SCAN.BMP held open" % kind)
        card.remount()
        checks.check_invariant(folder, before, "the %s card mounted again" % kind)
        status2, said2 = checks.shrink(ctx.shrink_folder, folder, ctx.env)
        if status != 0 or status2 != 0:
            raise checks.Failure("the runs on %s did not complete: %s / %s" % (kind, said, said2))
        checks.check_finished(folder, before, "a run on %s with SCAN.BMP held open" % kind)
        left = [n for n in os.listdir(folder) if n.startswith(".")]
        if left:
            raise checks.Failure("left on the %s card: %s" % (kind, left))


def row_picture_held_open_on_exfat(ctx):
    held_open_on_a_card(ctx, "exfat")


def row_picture_held_open_on_fat(ctx):
    held_open_on_a_card(ctx, "fat")


def fat_checks_clean(ctx, free_kib):
    """A folder of 56 entries on FAT, as a camera card holds them, then a
    run: fsck.vfat must find the card clean afterwards. With `free_kib`,
    the card is first filled up to leave about that much free, so the run
    stops at a full card part-way."""
    with card_of(ctx, "fat") as card:
        folder = os.path.join(card.where, "DCIM")
        names = ["IMG_%04d.JPG" % i for i in range(40)] + ["SCAN%02d.BMP" % i for i in range(8)] + \
                ["holiday photo %d.jpg" % i for i in range(8)]
        make_pictures(folder, RED, names)
        if free_kib is not None:
            filler = os.path.join(card.where, "filler")
            with open(filler, "wb") as f:
                left = os.statvfs(card.where)
                f.write(b"\0" * max(0, left.f_bavail * left.f_frsize - free_kib * 1024))
        before = checks.snapshot(folder)
        status, said = checks.shrink(ctx.shrink_folder, folder, ctx.env)
        checks.check_invariant(folder, before, "a run on FAT")
        if free_kib is None and status != 0:
            raise checks.Failure("the run on FAT did not complete: %s" % said)
        code, report = card.check()
        if code != 0:
            raise checks.Failure("fsck.vfat -n after a run (%s): %s" % (said.strip(), report.strip()))
        checks.check_invariant(folder, before, "a run on FAT, mounted again")


def row_fat_checks_clean_after_a_run(ctx):
    fat_checks_clean(ctx, None)


def row_nearly_full_fat_checks_clean_after_a_run(ctx):
    fat_checks_clean(ctx, 400)


def under_limits(ctx, prefix, names, user=None):
    """A run under `prefix` (prlimit), as `user` when given: every picture
    converted, or the run stopped at an intact picture with the cause in
    its log; either way nothing lost."""
    folder = os.path.join(ctx.work, "pictures")
    make_pictures(folder, RED, names)
    program, env = ctx.shrink_folder, ctx.env
    if user is not None:
        os.chmod(ctx.work, 0o755)
        program = os.path.join(ctx.work, "shrink_folder")
        if not os.path.exists(program):
            shutil.copy(ctx.shrink_folder, program)
        home = os.path.join(ctx.work, "home")
        os.makedirs(home)
        for path in [home, folder] + [os.path.join(folder, n) for n in names]:
            os.chown(path, user.pw_uid, user.pw_gid)
        env = dict(ctx.env, HOME=home, XDG_RUNTIME_DIR=home)
        prefix = list(prefix) + ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups"]
    before = checks.snapshot(folder)
    status, said = checks.shrink(program, folder, env, prefix)
    checks.check_invariant(folder, before, "a run under %s" % " ".join(prefix))
    if status == 0:
        checks.check_finished(folder, before, "a run under %s" % " ".join(prefix))
        return "converted all"
    if status != 3 or "pelorin.shrink: " not in said or "terminate" in said:
        raise checks.Failure("under %s the run ended with %d: %s" % (" ".join(prefix), status, said))
    return said[said.find("pelorin.shrink: "):].strip()


LIMIT_NAMES = ["p%03d.jpg" % i for i in range(100)] + ["SCAN%d.BMP" % i for i in range(4)]


def descriptor_limit(ctx, count):
    outcome = under_limits(ctx, ["prlimit", "--nofile=%d" % count], LIMIT_NAMES)
    if outcome != "converted all":
        raise checks.Failure("with %d descriptors the run stopped: %s" % (count, outcome))


def row_descriptor_limit_32(ctx):
    descriptor_limit(ctx, 32)


def row_descriptor_limit_64(ctx):
    descriptor_limit(ctx, 64)


def row_descriptor_limit_100(ctx):
    descriptor_limit(ctx, 100)


def row_thread_limit_as_another_user(ctx):
    """RLIMIT_NPROC counts every process and thread of the user (root has
    none): a run as a user of its own, with room for a few threads only,
    converts what it can and stops naming why; it never aborts."""
    if os.geteuid() != 0:
        raise Skip("only root can run as a user of its own")
    uid = 3100000000 + os.getpid() % 1000000
    user = pwd.struct_passwd(("pelorin-test", "x", uid, uid, "", "/", "/bin/sh"))
    for count in (4, 12, 20, 30):
        outcome = under_limits(ctx, ["prlimit", "--nproc=%d" % count], NAMES, user)
        print("nproc %d: %s" % (count, outcome))
        shutil.rmtree(os.path.join(ctx.work, "pictures"))
        shutil.rmtree(os.path.join(ctx.work, "home"))


def row_link_in_a_pictures_place(ctx):
    folder = os.path.join(ctx.work, "pictures")
    make_pictures(folder, RED, NAMES)
    target = os.path.join(ctx.work, "target.jpg")
    picture(target, BLUE)
    # Listed as a picture, then a link put in its place before the press.
    run = subprocess.Popen([ctx.shrink_folder, "--wait", folder], env=ctx.env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    run.stdout.readline()
    os.remove(os.path.join(folder, "p00.jpg"))
    os.symlink(target, os.path.join(folder, "p00.jpg"))
    out, _ = run.communicate(b"\n", timeout=120)
    said = out.decode(errors="replace")
    if "p00.jpg could not be converted" not in said or "symbolic link" not in said:
        raise checks.Failure("the link was not named as a link: %s" % said)
    if not os.path.islink(os.path.join(folder, "p00.jpg")) or checks.read(target) != checks.read(target):
        raise checks.Failure("the link or its target changed")


def row_bitmaps_keep_the_pictures_modes_under_umask_077(ctx):
    folder = os.path.join(ctx.work, "pictures")
    make_pictures(folder, RED, NAMES)
    modes = {}
    for i, name in enumerate(NAMES):
        modes[name] = (0o644, 0o664, 0o600)[i % 3]
        os.chmod(os.path.join(folder, name), modes[name])
    before = checks.snapshot(folder)
    run = subprocess.run([ctx.shrink_folder, folder], env=ctx.env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, preexec_fn=lambda: os.umask(0o077))
    if run.returncode != 0:
        raise checks.Failure("the run did not complete: %s" % run.stdout.decode(errors="replace"))
    checks.check_finished(folder, before, "a run under umask 077")
    wrong = ["%s %o for %o" % (checks.output_name(n), os.stat(os.path.join(folder, checks.output_name(n))).st_mode & 0o777, m)
             for n, m in modes.items()
             if os.stat(os.path.join(folder, checks.output_name(n))).st_mode & 0o777 != m]
    if wrong:
        raise checks.Failure("bitmaps with other modes than their pictures: %s" % wrong)


class Context:
    def __init__(self, shrink_folder, work):
        self.shrink_folder = shrink_folder
        self.work = work
        self.env = checks.run_env(work)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    shrink_folder, row = os.path.abspath(sys.argv[1]), sys.argv[2]
    test = globals().get("row_" + row)
    if not test:
        sys.exit("no row %s; rows: %s" % (row, ", ".join(n[4:] for n in globals() if n.startswith("row_"))))
    work = tempfile.mkdtemp(prefix="pelorin-case-")
    try:
        test(Context(shrink_folder, work))
    except Skip as e:
        print("SKIP %s: %s" % (row, e))
        sys.exit(77)
    except checks.Failure as e:
        print("FAIL %s: %s" % (row, e))
        print("%s: 0 passed, 1 failed" % row)
        sys.exit(1)
    finally:
        subprocess.run(["chmod", "-R", "u+w", work])
        shutil.rmtree(work, ignore_errors=True)
    print("%s: 1 passed, 0 failed" % row)


if __name__ == "__main__":
    main()
