#ifndef PELORIN_PLATFORM_PICTURE_FILE_H
#define PELORIN_PLATFORM_PICTURE_FILE_H

#include "platform/files.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace platform {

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

} // namespace platform

#endif
