#ifndef PELORIN_STORAGE_HIDDEN_FILES_P_H
#define PELORIN_STORAGE_HIDDEN_FILES_P_H

// The files a run keeps out of sight in a picture folder, and what ties
// them to the source they belong to.
//
// Every hidden file of ours is named ".pelorin-SSSSSSSSRRRRRRRR.tmp": S is
// the stamp of the source it belongs to, R is random. It is one of: a
// bitmap being written (it begins "BM" and carries that stamp in its
// reserved words), a source moved away after its bitmap was made durable,
// or what a bitmap displaced from its name (the source itself, or our own
// earlier bitmap of it). So a run killed at any moment
// leaves only files whose content says what they are, and the clean-up
// removes exactly those.

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace platform {

// The stamp of a source file: a digest (XXH3, 64 bits folded to 32) of its
// whole content and its length, read through `fd` from the start. It ties
// a bitmap to the bytes it was made from on any file system, after copies,
// remounts and new device numbers alike; a file with other bytes gets
// another stamp but for a chance of 2^-32. Never 0, which is what other
// bitmaps have there. `name` only goes into the error text. Raises Error
// (Io) when the file cannot be read.
std::uint32_t stampOfContent(int fd, const QByteArray &name);

// A fresh hidden name for a file that belongs to the source stamped
// `stamp` (0: to no source).
QByteArray hiddenNameFor(std::uint32_t stamp);

// The stamp a hidden name of ours carries, or nothing when `name` is not
// one of our names.
std::optional<std::uint32_t> stampInHiddenName(QByteArrayView name);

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

} // namespace platform

#endif
