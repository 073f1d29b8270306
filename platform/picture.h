#ifndef PELORIN_PLATFORM_PICTURE_H
#define PELORIN_PLATFORM_PICTURE_H

#include "files.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <memory>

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

// A picture file opened to be read, and what it was when it was opened.
// Copies share the one descriptor, which closes with the last of them; an
// empty PictureFile has none.
class PictureFile {
public:
    PictureFile() = default;
    // Takes `fd`, an open file whose identity is `identity`.
    PictureFile(int fd, const FileIdentity &identity);

    int fd() const { return descriptor_ ? *descriptor_ : -1; }
    const FileIdentity &identity() const { return identity_; }
    explicit operator bool() const { return bool(descriptor_); }

private:
    std::shared_ptr<const int> descriptor_;
    FileIdentity identity_;
};

// Opens the picture file `name` of the folder `dirfd` to read, as
// openPictureFile() opens a path, and records its identity from the
// descriptor. `name` is a bare name, so nothing outside the folder is
// reached; with AT_FDCWD it may be any path. Raises Error: NotFound, Io,
// NotAPicture (not an ordinary file).
PictureFile openPictureIn(int dirfd, const QByteArray &name);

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
// that. Returns a Picture without pixels. Raises as readPictureFile and as
// probePicture (decoders.h).
Picture loadPicture(const QByteArray &path);

// Picture loading of a picture compiled into the program (":/assets/…"),
// pixels and all. Raises Error (NotFound) when there is no such resource,
// NotAPicture when it does not decode.
QImage loadResourcePicture(const QString &resource);

} // namespace platform

#endif
