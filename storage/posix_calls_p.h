#ifndef PELORIN_STORAGE_POSIX_CALLS_P_H
#define PELORIN_STORAGE_POSIX_CALLS_P_H

// What the Linux steps of a replacement share: descriptors closed on every
// way out, looking at a name of the folder, and renaming without
// replacing.

#include "storage/bitmap_output_p.h"

#include <QByteArray>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace storage {

// A descriptor, closed on every way out.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Whether a bitmap may be written as an unnamed file (O_TMPFILE) and
// named once durable: when the system lets us name it without privilege.
// The file system may still refuse unnamed files; prepare() then names it.
bool canNameUnnamedFiles();

// The path of `r`'s bitmap for messages: its hidden name, or the name it
// is to take while it has none.
QByteArray bitmapPath(const Replacement &r);

// The identity of `name` in `r`'s folder, not following a link, and its
// stat in `st` when given; nothing when it cannot be looked at. Never
// raises: for undoing, where giving up leaves things as they are.
std::optional<platform::FileIdentity> findIdentity(const Replacement &r, const QByteArray &name,
                                                   struct stat *st = nullptr);

// As findIdentity(), but raises Error (Io) on any failure other than there
// being no such name.
std::optional<platform::FileIdentity> identityOf(const Replacement &r, const QByteArray &name,
                                                 struct stat *st = nullptr);

// Gives the file `from` of the folder `dirfd` the name `to`, which must be
// free: the atomic no-replace rename, or where the file system has none, a
// hard link (which fails on a taken name too) and the removal of the old
// name, or where it has no links either (FAT, exFAT), a look that the name
// is free and a plain rename. There a file that another program gives the
// name in the microseconds between the look and the rename is replaced;
// a claim (an empty file made with O_EXCL, renamed over) would close that,
// but a run killed after making it would leave a visible empty picture
// name that the next run lists and fails on. Returns 0, or the errno of
// the failure (EEXIST: the name is taken).
int renameNoReplace(int dirfd, const QByteArray &from, const QByteArray &to);

// Keeps the file `hidden` of `dirfd` where the user sees it, replacing
// nothing: under `wanted`, or when that is taken, under `wanted` followed
// by ".recovered", ".recovered-2" and so on. Returns the name it has now;
// empty when none could be had (it then stays hidden, and is not removed).
QByteArray keepVisible(int dirfd, const QByteArray &hidden, const QByteArray &wanted);

} // namespace storage

#endif
