#ifndef PELORIN_STORAGE_BITMAP_OUTPUT_H
#define PELORIN_STORAGE_BITMAP_OUTPUT_H

#include "platform/files.h"
#include "platform/picture_file.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>

#include <cstdint>
#include <memory>
#include <vector>

namespace storage {

// Picture saving that never loses a picture. The bitmap is written as a
// file without a name (Linux's O_TMPFILE), or where that cannot be had
// under a hidden temporary name, made durable and read back before it
// takes its name; only then is the source removed, and only when it is still the
// very file that was read. Killed at any moment, the folder holds the
// source unchanged, or the finished bitmap, or both, and perhaps hidden
// files of ours that the next run's clean-up recognises by their content.
// Everything is done relative to one open Folder (files.h).

// True for the names of our hidden files: ".pl", 8 hexadecimal digits and
// 2 digits or lower-case letters; what earlier versions named theirs
// (".pelorin-", 16 hexadecimal digits, ".tmp", perhaps cut off in ".tmp");
// and ".pl-" followed by the name a file had before it was moved aside.
// They are hidden, so no folder scan lists them.
bool isTemporaryName(QByteArrayView name);

// The names of `folder` (a path) that a stopped run left moved aside (see
// removeLeftovers()) and that no file of the folder has now: the pictures
// that are there under a hidden name and get their names back when a run
// begins. Never raises: a folder that cannot be read has none.
std::vector<platform::FileName> namesMovedAside(const platform::NativeName &folder);

// Clears away what an interrupted run left in `folder`: each hidden file
// of ours whose content shows it is what we left there (a bitmap of ours,
// perhaps cut short or empty, or a moved-away source with the bytes its
// stamp names)
// is removed; one under our name with other content was put there by
// someone else and is renamed into sight instead. A file moved aside gets
// its name back, or goes when that name holds our bitmap of its very
// content. Nothing else is touched. Returns how many it removed; what it cannot remove is left.
int removeLeftovers(const platform::Folder &folder);

// `frame` as an uncompressed 24-bit Windows bitmap with a 40-byte header.
// `stamp` goes into the file header's two reserved words, which readers
// ignore; it ties our own output to the content of its source.
QByteArray encodeBitmap(const QImage &frame, std::uint32_t stamp);

// Replaces the ordinary file `source` of `folder` by `frame`, saved as a
// Windows bitmap named `output`. `decoded` is the source as it was opened
// to be read, with its identity then; empty, the source is opened now.
// - `output` may be the source's own name (the same name, or on a
//   case-insensitive file system the same file under another case), which
//   is then replaced in one step; any other file already named `output` is
//   left alone and raises Error (Exists), unless it is our own bitmap of a
//   source with these very bytes, left by a run stopped before it could
//   remove the source;
// - a source the user may not write to (by its permission bits, or by what
//   the system says this user may do) is read-only: Error (ReadOnly),
//   nothing changes;
// - a source that is no longer the file that was read (renamed over,
//   written to) is kept as it is now and raises Error (Io); if it cannot go
//   back to its name it is kept under a visible name that the text gives;
// - a source that cannot be removed (an immutable file, say) makes us take
//   our bitmap away again, so the source stays and no output is left:
//   Error (ReadOnly or Io);
// - a source that is no longer there: the bitmap is still saved;
// - a write that fails or is cut short (a full disk), or a bitmap that
//   does not read back as written: Error (Io), nothing changes.
// No step follows a symbolic link.
void replaceWithBitmap(const std::shared_ptr<const platform::Folder> &folder, const platform::FileName &source,
                       const platform::FileName &output, const QImage &frame,
                       const platform::PictureFile &decoded = platform::PictureFile());

} // namespace storage

#endif
