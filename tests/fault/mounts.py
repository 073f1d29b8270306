"""Small file systems for the fault tests, made in an image file and
mounted under a work folder: exFAT and FAT through FUSE (case-insensitive,
no RENAME_NOREPLACE, no hard links), ext4 through a loop device. Each can be
mounted again through another device, as a card or disk that comes back
under a new device number.

Needs root (loop devices, mounts). Missing kernel support is a skip, with
the reason: `Unavailable`.
"""

import os
import shutil
import subprocess
import time


class Unavailable(Exception):
    """This machine cannot mount that file system; the text says why."""


KINDS = ("exfat", "fat", "ext4")
# How long fusefat may take to write its FAT and exit once unmounted
# (seconds): it takes milliseconds, so only a hung one waits this long.
EXIT_WAIT_S = 120


def _run(*command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.decode().strip()


def _is_mount_point(path):
    """True when the kernel lists `path` as a mount point."""
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == os.path.realpath(path) for line in f)


def _kernel_has(filesystem):
    with open("/proc/filesystems") as f:
        return any(line.split()[-1] == filesystem for line in f if line.strip())


class Mounted:
    """An image of `kind` mounted at `where`; `remount()` brings it back
    through another device, `close()` unmounts and detaches it."""

    def __init__(self, kind, work, size_mib=64):
        if kind not in KINDS:
            raise ValueError(kind)
        if os.geteuid() != 0:
            raise Unavailable("mounting a %s image needs root" % kind)
        if kind in ("exfat", "fat") and (not os.path.exists("/dev/fuse") or not _kernel_has("fuse")):
            raise Unavailable("the kernel has no FUSE (/dev/fuse)")
        if kind == "ext4" and not _kernel_has("ext4"):
            raise Unavailable("the kernel has no ext4")
        self.kind = kind
        self.image = os.path.join(work, kind + ".img")
        self.where = os.path.join(work, kind)
        self.loops = []
        self.daemon = None  # fusefat, which runs as our child
        os.makedirs(self.where, exist_ok=True)
        with open(self.image, "wb") as f:
            f.truncate(size_mib << 20)
        make = {"exfat": ["mkfs.exfat"], "fat": ["mkfs.vfat"], "ext4": ["mkfs.ext4", "-q", "-F"]}[kind]
        _run(*make, self.image)
        self._mount()

    def _attach(self):
        try:
            loop = _run("losetup", "--find", "--show", self.image)
        except subprocess.CalledProcessError as e:
            raise Unavailable("no loop device: %s" % e.stderr.decode().strip())
        self.loops.append(loop)
        return loop

    def _mount(self):
        if self.kind == "fat":
            self._start_fusefat()
        elif self.kind == "exfat":
            _run("mount.exfat-fuse", self._attach(), self.where)
        else:
            _run("mount", "-t", "ext4", self._attach(), self.where)

    def _start_fusefat(self):
        """fusefat reads the image itself; each mount is a new FUSE
        connection with a device number of its own. It keeps the FAT in
        memory and writes it to the image only when it exits, after
        `fusermount -u` has returned (a plain FUSE mount is not waited
        for), so it runs in the foreground, as our child, for `_unmount()`
        to wait for. It serves one request at a time (-s): with requests
        of several threads at once its one in-memory FAT lost track of
        entries now and then, on busy cores (an emptied folder it would
        not remove), which no real card driver does."""
        log = open(self.image + ".log", "w+b")
        self.daemon = subprocess.Popen(["fusefat", "-f", "-s", "-o", "rw+", self.image, self.where],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            while not _is_mount_point(self.where):
                if self.daemon.poll() is not None:
                    log.seek(0)
                    raise RuntimeError("fusefat did not mount: %s" % log.read().decode(errors="replace").strip())
                time.sleep(0.005)
        finally:
            log.close()

    def _unmount(self):
        if self.kind == "ext4":
            _run("umount", self.where)
            return
        # Busy for a moment after the last file on it was closed: the
        # daemon hears of a close only later, in the background.
        for attempt in range(40):
            try:
                _run("fusermount", "-u", self.where)
                break
            except subprocess.CalledProcessError:
                if attempt == 39:
                    raise
                time.sleep(0.05)
        if self.kind == "fat":
            # Until it has exited, the image lacks the FAT of this mount.
            try:
                self.daemon.wait(timeout=EXIT_WAIT_S)
            except subprocess.TimeoutExpired:
                raise RuntimeError("fusefat did not exit within %d s of its unmount" % EXIT_WAIT_S)
            self.daemon = None

    def device(self):
        return os.stat(self.where).st_dev

    def remount(self):
        """Unmounts and mounts again under another device number: through
        another loop device, or (FAT, whose FUSE mounts take the lowest free
        number) while placeholder mounts hold the numbers it would get."""
        old_device = self.device()
        old_loops = list(self.loops)
        self._unmount()
        if self.kind == "fat":
            holders = []
            try:
                for attempt in range(16):
                    self._mount()
                    if self.device() != old_device:
                        break
                    self._unmount()
                    holder = os.path.join(os.path.dirname(self.where), "holder%d" % attempt)
                    os.makedirs(holder, exist_ok=True)
                    _run("mount", "-t", "tmpfs", "-o", "size=64k", "holder", holder)
                    holders.append(holder)
            finally:
                for holder in holders:
                    _run("umount", holder)
                    os.rmdir(holder)
        else:
            self._attach()  # the new device, while the old one still holds its number
            if self.kind == "exfat":
                _run("mount.exfat-fuse", self.loops[-1], self.where)
            else:
                _run("mount", "-t", "ext4", self.loops[-1], self.where)
        for loop in old_loops:
            _run("losetup", "-d", loop)
            self.loops.remove(loop)

    def check(self):
        """Unmounts (fusefat writes its FAT then), checks the image with
        the file system's own checker without repairing anything, and
        mounts it again. Returns (exit status, what the checker said)."""
        self._unmount()
        if self.kind == "ext4":
            command = ["e2fsck", "-n", "-f", self.image]
        else:
            command = {"fat": ["fsck.vfat", "-n"], "exfat": ["fsck.exfat", "-n"]}[self.kind] + [self.image]
        checked = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if self.kind == "exfat":
            _run("mount.exfat-fuse", self.loops[-1], self.where)
        elif self.kind == "ext4":
            _run("mount", "-t", "ext4", self.loops[-1], self.where)
        else:
            self._mount()
        return checked.returncode, checked.stdout.decode(errors="replace")

    def close(self):
        try:
            self._unmount()
        finally:
            for loop in self.loops:
                subprocess.run(["losetup", "-d", loop])
            self.loops = []
            shutil.rmtree(self.where, ignore_errors=True)
            os.remove(self.image)
