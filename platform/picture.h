#ifndef PELORIN_PLATFORM_PICTURE_H
#define PELORIN_PLATFORM_PICTURE_H

#include "decoders.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

namespace platform {

// A loaded picture: its size in pixels and, where they were needed, its
// pixels. A picture loaded only to be measured has a size and no pixels.
struct Picture {
    QSize size;
    QImage pixels;

    static Picture of(const QImage &image) { return {image.size(), image}; }
};

// The largest picture file we read (1 GiB). Real photographs stay far
// below it; a larger file is refused rather than read into memory.
inline constexpr qint64 kMaxPictureFileBytes = qint64(1) << 30;

// Opens the picture file at `path` to read: not through a symbolic link,
// and not waiting on a FIFO or a device, which are refused. Returns the
// descriptor, which the caller closes. Raises Error: NotFound, Io,
// NotAPicture (not an ordinary file).
int openPictureFile(const QByteArray &path);

// Reads the whole of the open picture file `fd` from its start, at most
// `limit` bytes. `path` only goes into the error text. Raises Error: Io,
// NotAPicture (not an ordinary file), Limit (larger than `limit`).
QByteArray readPictureFrom(int fd, const QByteArray &path, qint64 limit = kMaxPictureFileBytes);

// Reads the whole of the ordinary file at `path`. It does not follow a
// symbolic link and does not block on a FIFO or device: anything but an
// ordinary file is refused. Raises Error: NotFound, Io, NotAPicture (not an
// ordinary file), Limit (larger than kMaxPictureFileBytes).
QByteArray readPictureFile(const QByteArray &path);

// Picture loading of a file: checks that it is a picture we can read and
// measures it, reading its pixels only where the format needs them for
// that. Returns a Picture without pixels. Raises as openPictureFile, as
// FileByteSource (byte_source.h) and as probePicture (decoders.h).
Picture loadPicture(const QByteArray &path);

// The picture in the file at `path` decoded into `frame` (its own size
// when empty), read from the file as a stream. Raises as loadPicture and as
// decodePicture (decoders.h).
DecodedPicture decodePictureFile(const QByteArray &path, QSize frame);

// Picture loading of a picture compiled into the program (":/assets/…"),
// pixels and all. Raises Error (NotFound) when there is no such resource,
// NotAPicture when it does not decode.
QImage loadResourcePicture(const QString &resource);

} // namespace platform

#endif
