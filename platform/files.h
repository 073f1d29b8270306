#ifndef PELORIN_PLATFORM_FILES_H
#define PELORIN_PLATFORM_FILES_H

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>

namespace platform {

// A bare file name as the folder holds it. `bytes` is the name exactly as
// the file system stores it and is what every file operation uses; `text`
// is how it reads (UTF-8 decoded, an invalid byte shown as U+FFFD), for the
// list, the messages and the suffix tests. On a UTF-8 name both agree.
struct FileName {
    QByteArray bytes;
    QString text;

    static FileName fromBytes(const QByteArray &bytes);
    static FileName fromText(const QString &text);
    friend bool operator==(const FileName &, const FileName &) = default;
};

// The folder of the running program's file, without a trailing separator,
// as native bytes. Raises Error (NotFound) when it cannot be found.
QByteArray programFolder();

// `folder` + "/" + `name`: the full path of a file of that folder.
QByteArray fullPath(const QByteArray &folder, const FileName &name);

// Lists the ordinary files of one folder, one name per call to next(), in
// the order the operating system gives them; never sorted. Folders,
// symbolic links, devices, FIFOs and sockets are left out, and so are
// hidden files (names beginning with "."). Nothing below the folder is
// visited.
class DirectoryListing {
public:
    // Opens `folder`. Raises Error (NotFound, Io) when it cannot be read.
    explicit DirectoryListing(const QByteArray &folder);
    ~DirectoryListing();
    DirectoryListing(const DirectoryListing &) = delete;
    DirectoryListing &operator=(const DirectoryListing &) = delete;

    // The next name, or nothing when every name has been given. Raises
    // Error (Io) when the folder cannot be read further.
    std::optional<FileName> next();

private:
    QByteArray folder_;
    void *dir_ = nullptr; // DIR*, kept out of the header
};

// True when `path` names an ordinary file (a link to one does not count).
bool isOrdinaryFile(const QByteArray &path);

// What makes a file this very file, as fstat() tells it: its file system
// and inode, its size, and when its content and its inode last changed.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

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

// One folder, opened once: every operation of a run on its files goes
// through this descriptor (openat, renameat2, unlinkat, fstatat, never a
// path), so nothing outside it is touched however its path changes.
class Folder {
public:
    // Opens the folder at `path`, resolving the path this once. Raises
    // Error (NotFound when there is no folder there, Io otherwise).
    static std::shared_ptr<Folder> open(const QByteArray &path);
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    int fd() const { return fd_; }
    // The path it was opened by: for messages, and for noticing that the
    // path now leads elsewhere, never for reaching a file.
    const QByteArray &path() const { return path_; }
    QByteArray pathOf(const FileName &name) const { return fullPath(path_, name); }

    // Raises Error (NotFound) when the path no longer leads to this folder:
    // it was renamed, removed, or replaced by another folder or by a link.
    void checkStillAtItsPath() const;

    // Takes the folder's run lock: an exclusive flock() on the descriptor,
    // which the system drops when the process dies. Returns a held lock, or
    // an empty one when another process holds it. Where the file system
    // keeps no locks at all, the lock is held in name only and the run goes
    // on, as it would have without one.
    FolderLock lockForRun();

private:
    Folder(int fd, QByteArray path, const struct stat &st);
    int fd_;
    QByteArray path_;
    dev_t device_;
    ino_t inode_;
};

// The run lock of a folder (see Folder::lockForRun); dropped when this
// object goes, even while other copies of the descriptor stay open. It must
// not outlive its folder.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock() { unlock(); }
    FolderLock(FolderLock &&other) noexcept { std::swap(fd_, other.fd_); }
    FolderLock &operator=(FolderLock &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    explicit operator bool() const { return fd_ >= 0; }
    void unlock();

private:
    friend class Folder;
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace platform

#endif
