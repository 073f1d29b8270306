#ifndef PELORIN_PLATFORM_BITMAP_OUTPUT_H
#define PELORIN_PLATFORM_BITMAP_OUTPUT_H

#include "files.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>

#include <cstdint>

namespace platform {

// Picture saving that never loses a picture. The bitmap is written under a
// hidden temporary name, made durable and read back before it takes its
// name; only then is the source removed. Killed at any moment, the folder
// holds the source unchanged, or the finished bitmap, or both, and perhaps
// a temporary file of ours.

// True for the names of our temporary files: ".pelorin-" followed by 16
// hexadecimal digits and ".tmp". They are hidden, so no folder scan lists
// them.
bool isTemporaryName(QByteArrayView name);

// Removes the temporary files an interrupted run left in `folder`, and
// nothing else. Returns how many it removed; a file it cannot remove is
// left, silently, since it harms nothing.
int removeLeftovers(const QByteArray &folder);

// `frame` as an uncompressed 24-bit Windows bitmap with a 40-byte header.
// `stamp` goes into the file header's two reserved words, which readers
// ignore; it tells our own output of one source from any other file.
QByteArray encodeBitmap(const QImage &frame, std::uint32_t stamp);

// Replaces the ordinary file `source` of `folder` by `frame`, saved as a
// Windows bitmap named `output`:
// - `output` may be `source` itself, which is then replaced in one step;
//   any other file already named `output` is left alone and raises Error
//   (Exists), unless it is our own bitmap of this very source from a run
//   that was stopped before it could remove the source;
// - a source with no write permission is read-only: Error (ReadOnly),
//   nothing changes;
// - a source that cannot be removed (an immutable file, say) makes us take
//   our bitmap away again, so the source stays and no output is left:
//   Error (ReadOnly or Io);
// - a source that is no longer there: the bitmap is still saved;
// - a write that fails or is cut short (a full disk), or a bitmap that
//   does not read back as written: Error (Io), nothing changes.
// No step follows a symbolic link. Raises Error (NotFound) when `folder`
// cannot be opened.
void replaceWithBitmap(const QByteArray &folder, const FileName &source, const FileName &output, const QImage &frame);

} // namespace platform

#endif
