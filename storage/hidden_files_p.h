#ifndef PELORIN_STORAGE_HIDDEN_FILES_P_H
#define PELORIN_STORAGE_HIDDEN_FILES_P_H

// The files a run keeps out of sight in a picture folder, and what ties
// them to the source they belong to.
//
// Every hidden file of ours is named ".plSSSSSSSSRR": S is the stamp of
// the source it belongs to in hexadecimal, R random (digits and lower-case
// letters); short, and of characters every file system keeps, in one case.
// It is one of: a
// bitmap being written (it begins "BM" and carries that stamp in its
// reserved words), a source moved away after its bitmap was made durable,
// or what a bitmap displaced from its name (the source itself, or our own
// earlier bitmap of it). So a run killed at any moment
// leaves only files whose content says what they are, and the clean-up
// removes exactly those. Where names cannot be exchanged, the file that
// has a bitmap's name is moved aside first, to ".pl-" and its own name, so
// that a run stopped before the bitmap took the name shows which name it
// is to have back.

#include "platform/files.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace storage {

// Where the stamp lies in a bitmap of ours: bfReserved1 and bfReserved2.
inline constexpr qsizetype kStampOffset = 6;

// The stamp of a source file: a digest (XXH3, 64 bits folded to 32) of its
// whole content and its length, read through `file` from the start. It ties
// a bitmap to the bytes it was made from on any file system, after copies,
// remounts and new device numbers alike; a file with other bytes gets
// another stamp but for a chance of 2^-32. Never 0, which is what other
// bitmaps have there. `name` only goes into the error text. Raises Error
// (Io) when the file cannot be read.
std::uint32_t stampOfContent(platform::NativeHandle file, const platform::NativeName &name);

// A fresh hidden name for a file that belongs to the source stamped
// `stamp` (0: to no source).
platform::NativeName hiddenNameFor(std::uint32_t stamp);

// The name that a file with the name `name` is moved aside to, and back:
// the name it had, or nothing when `aside` is no such name.
platform::NativeName asideNameFor(const platform::NativeName &name);
std::optional<platform::NativeName> nameBeforeAside(const platform::NativeName &aside);

// The stamp a hidden name of ours carries, or nothing when `name` is not
// one of our stamped names: ours, or what earlier versions called theirs
// (".pelorin-", 16 hexadecimal digits, ".tmp", or that cut off anywhere in
// ".tmp", as FAT in user space leaves it).
std::optional<std::uint32_t> stampInHiddenName(QByteArrayView name);

// What a hidden name of ours tells of its stamp: all of it, or, for an
// earlier version's name that a driver cut off in its digits (FAT in user
// space keeps only the first long-name entry, ".pelorin-" and 4 digits),
// its highest `bits` (at least 16).
struct StampInName {
    std::uint32_t stamp; // the bits not named are 0
    int bits;            // 32 for a whole stamp
};
std::optional<StampInName> stampPartInHiddenName(QByteArrayView name);

// Whether the open file `file` (`size` bytes), a leftover named `name`
// that carries the stamp `stamp`, is what a run of ours left there: a bitmap
// of that source (perhaps cut short, or empty when killed before its first
// write), or the source itself with the bytes its bitmap was made from.
// Anything else was put under our name by someone else and is not ours to
// remove. Never raises: what cannot be read is not ours.
// With `stampBits` below 32 only that many of the stamp's highest bits
// are compared.
bool isOurLeftover(platform::NativeHandle file, qint64 size, const platform::NativeName &name, std::uint32_t stamp,
                   int stampBits = 32);

// Removes the hidden file `name` of `folder`, a moved source or a
// displaced file of ours; what cannot be removed stays for the next run's
// clean-up.
void removeHiddenFile(const platform::Folder &folder, const platform::NativeName &name);

} // namespace storage

#endif
