#ifndef PELORIN_PLATFORM_PICTURE_H
#define PELORIN_PLATFORM_PICTURE_H

#include "decoders.h"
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

// Opens the picture file `name` of the folder `dirfd` to read, not
// through a symbolic link and not waiting on a FIFO or a device, which are
// refused, and records its identity from the descriptor. `name` is a bare name, so nothing outside the folder is
// reached; with AT_FDCWD it may be any path. Raises Error: NotFound, Io,
// NotAPicture (not an ordinary file).
PictureFile openPictureIn(int dirfd, const QByteArray &name);

// Picture loading of a picture compiled into the program (":/assets/…"),
// pixels and all. Raises Error (NotFound) when there is no such resource,
// NotAPicture when it does not decode.
QImage loadResourcePicture(const QString &resource);

} // namespace platform

#endif
