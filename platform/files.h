#ifndef PELORIN_PLATFORM_FILES_H
#define PELORIN_PLATFORM_FILES_H

#include "platform/native.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>

struct stat;

namespace platform {

// A bare file name as the folder holds it. `native` is the name exactly as
// the file system stores it (bytes on Linux, UTF-16 units on Windows) and is
// what every file operation uses; `text` is how it reads, for the list, the
// messages and the suffix tests. On Linux that is the bytes UTF-8 decoded,
// an invalid byte shown as U+FFFD; on Windows the two are the same.
struct FileName {
    NativeName native;
    QString text;

    static FileName fromNative(const NativeName &native);
    static FileName fromText(const QString &text);
    friend bool operator==(const FileName &, const FileName &) = default;
};

// Raises this process's soft limit of open descriptors to its hard limit,
// so that a long run over a large folder is not stopped by a limit the
// system would have let it raise. Returns the soft limit now (0 where the
// system has none, on Windows). Never raises.
std::uint64_t raiseDescriptorLimit();

// How many more descriptors this process may open now (its soft limit less
// those open); a large number where the system sets no such limit. Never
// raises.
std::uint64_t descriptorsLeft();

// The folder of the running program's file, without a trailing separator,
// in the system's form. Raises Error (NotFound) when it cannot be found.
NativeName programFolder();

// `folder`, the system's separator ("/", "\\") and `name`: the full path of a
// file of that folder.
NativeName fullPath(const NativeName &folder, const FileName &name);

// Lists the ordinary files of one folder, one name per call to next(), in
// the order the operating system gives them; never sorted. Folders and
// links (symbolic links; on Windows every reparse point that names another
// file or folder: symbolic links, junctions, mount points) are left out,
// and so are hidden files: names beginning with "." on Linux, with devices,
// FIFOs and sockets; files marked hidden or system on Windows. Nothing
// below the folder is visited.
class DirectoryListing {
public:
    // Opens `folder`. Raises Error (NotFound, Io) when it cannot be read.
    explicit DirectoryListing(const NativeName &folder);
    ~DirectoryListing();
    DirectoryListing(const DirectoryListing &) = delete;
    DirectoryListing &operator=(const DirectoryListing &) = delete;

    // The next name, or nothing when every name has been given. Raises
    // Error (Io) when the folder cannot be read further.
    std::optional<FileName> next();

private:
    struct State; // the system's listing, kept out of the header
    NativeName folder_;
    std::unique_ptr<State> state_;
};

class Folder;

// True when `path` names an ordinary file (a link to one does not count).
bool isOrdinaryFile(const NativeName &path);

// The size in bytes of the file `name` of `folder` (with nullptr, `name`
// is a path), not through a link, or -1 when it cannot be looked at. Only
// for guessing what a file costs to read: it may change right after.
qint64 fileSizeIn(const Folder *folder, const NativeName &name);

// What makes a file this very file: its file system and its number there
// (device and inode on Linux, volume serial number and file index on
// Windows), its size, and when its content and its metadata last changed.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    timespec modified{};
    timespec changed{};

    // Of the open file `file`. Raises Error (Io) when it cannot be looked at;
    // `path` only goes into the error text.
    static FileIdentity of(NativeHandle file, const NativeName &path);
    // From what fstat() gave (Linux only).
    static FileIdentity of(const struct stat &st);
    // The same inode of the same file system: the same file, whatever
    // became of its content.
    bool sameFile(const FileIdentity &other) const { return device == other.device && inode == other.inode; }
    // The same file with the same size and content time. A rename changes
    // the change time but (on most file systems) not these, so this is what
    // a file renamed by us is checked against.
    bool sameContentAs(const FileIdentity &other) const;
    // The same file, untouched: size, content and inode times all equal.
    friend bool operator==(const FileIdentity &a, const FileIdentity &b)
    {
        return a.sameContentAs(b) && a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    }
};

class FolderLock;

// One folder, opened once. On Linux every operation of a run on its files
// goes through this descriptor (openat, renameat2, unlinkat, fstatat, never
// a path), so nothing outside it is touched however its path changes. On
// Windows, which reaches files by path, the open handle keeps the folder
// from being renamed or removed while the run works in it.
class Folder {
public:
    // Opens the folder at `path`, resolving the path this once. Raises
    // Error (NotFound when there is no folder there, Io otherwise).
    static std::shared_ptr<Folder> open(const NativeName &path);
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // The folder's descriptor (Linux) or directory handle (Windows), owned
    // by the folder.
    NativeHandle handle() const { return handle_; }
    // The path it was opened by: for messages, and for noticing that the
    // path now leads elsewhere; on Linux never for reaching a file.
    const NativeName &path() const { return path_; }
    NativeName pathOf(const FileName &name) const { return fullPath(path_, name); }
    // What the folder was when it was opened: device and inode (volume and
    // file index on Windows) tell it from any other folder.
    const FileIdentity &identity() const { return identity_; }

    // Raises Error (NotFound) when the path no longer leads to this folder:
    // it was renamed, removed, or replaced by another folder or by a link.
    void checkStillAtItsPath() const;

    // Takes the folder's run lock, which the system drops when the process
    // dies: an exclusive flock() on the descriptor on Linux; on Windows a
    // named object of the session's namespace named after the folder's
    // identity, which exists while a process holds it. Returns a held lock,
    // or an empty one when another process holds it. Where the system keeps
    // no locks for the folder, the lock is held in name only and the run
    // goes on, as it would have without one.
    FolderLock lockForRun();

private:
    Folder(NativeHandle handle, NativeName path, const FileIdentity &identity);
    NativeHandle handle_;
    NativeName path_;
    FileIdentity identity_;
};

// The run lock of a folder (see Folder::lockForRun); dropped when this
// object goes, even while other copies of the descriptor stay open. It must
// not outlive its folder.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock() { unlock(); }
    FolderLock(FolderLock &&other) noexcept { std::swap(handle_, other.handle_); }
    FolderLock &operator=(FolderLock &&other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }
    explicit operator bool() const { return handle_ != kNoHandle; }
    void unlock();

private:
    friend class Folder;
    // The folder's descriptor (Linux), or the lock object's own handle
    // (Windows).
    explicit FolderLock(NativeHandle handle) : handle_(handle) {}
    NativeHandle handle_ = kNoHandle;
};

} // namespace platform

#endif
