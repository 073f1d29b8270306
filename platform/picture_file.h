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
// Copies share the one handle (a descriptor on Linux), which closes with the
// last of them; an empty PictureFile has none.
class PictureFile {
public:
    PictureFile() = default;
    // Takes `handle`, an open file whose identity is `identity`.
    PictureFile(NativeHandle handle, const FileIdentity &identity);

    NativeHandle handle() const { return handle_ ? *handle_ : kNoHandle; }
    const FileIdentity &identity() const { return identity_; }
    explicit operator bool() const { return bool(handle_); }

private:
    std::shared_ptr<const NativeHandle> handle_;
    FileIdentity identity_;
};

// Opens the picture file `name` of `folder` to read, not through a link
// (on Windows: a reparse point that names another file), and not waiting on
// a FIFO or a device, which are refused, and records its identity from the
// open file. A Windows reparse point that holds the file's own data (a
// compressed or cloud placeholder file) is read for that data.
// `name` is a bare name, so nothing outside the folder is reached; with no
// folder it may be any path. Raises Error: NotFound, Io, NotAPicture (not an
// ordinary file).
PictureFile openPictureIn(const Folder *folder, const NativeName &name);

// Reads up to `count` bytes from `offset` of the open file `file` into
// `into`, whatever the file position says (pread() on Linux leaves it
// alone; on Windows the read moves it, and nothing of ours uses it);
// returns how many it read: fewer only where the file ends (or shrank while
// it was read). Raises Error (Io) when the file cannot be read; `path` only
// goes into its text.
qint64 readFileAt(NativeHandle file, qint64 offset, void *into, qint64 count, const NativeName &path);

// True when the open file `file` is an ordinary file: not a folder, a
// device, a FIFO or a link (opened as itself).
bool isOrdinaryOpenFile(NativeHandle file);

// The size of the open file `file` in bytes. Raises Error: Io (it cannot be
// looked at), NotAPicture (it is not an ordinary file).
qint64 ordinaryFileSize(NativeHandle file);

} // namespace platform

#endif
