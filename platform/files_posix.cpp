// The platform layer on Linux: descriptors, byte names, and the calls
// relative to a folder's descriptor.

#include "platform/files.h"

#include "platform/error.h"
#include "platform/picture_file.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// What open() returns on failure; 0 would not do, being a valid descriptor.
const NativeHandle kNoHandle = -1;

// The pointer is into `name` itself, so it holds only while that lives unchanged.
const NativeChar *nativeChars(const NativeName &name)
{
    return name.constData();
}

NativeName nativeNameOf(const NativeChar *chars)
{
    return QByteArray(chars);
}

NativeName nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

QString pathText(const NativeName &path)
{
    return QFile::decodeName(path);
}

NativeName exactPath(const NativeName &path)
{
    return path;
}

NativeError lastNativeError()
{
    return errno;
}

void closeNativeHandle(NativeHandle handle)
{
    if (handle >= 0)
        ::close(handle);
}

void raiseSystemError(const QString &operation, const NativeName &path, NativeError err)
{
    // Io stays for whatever is not listed below: EACCES becomes ReadOnly, for example, while EIO
    // remains Io.
    ErrorCode code = ErrorCode::Io;
    if (err == ENOENT || err == ENOTDIR)
        code = ErrorCode::NotFound;
    else if (err == EEXIST)
        code = ErrorCode::Exists;
    else if (err == EROFS || err == EPERM || err == EACCES)
        code = ErrorCode::ReadOnly;
    throw Error(code, QStringLiteral("%1 %2: %3")
                          .arg(operation, QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(err))));
}

std::uint64_t raiseDescriptorLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t soft = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = soft;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : limit.rlim_cur;
}

std::uint64_t descriptorsLeft()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t open = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(dir))
            open += entry->d_name[0] != '.';
        ::closedir(dir);
        open = open > 0 ? open - 1 : 0; // the listing's own
    }
    return open < limit.rlim_cur ? limit.rlim_cur - open : 0;
}

FileName FileName::fromNative(const NativeName &bytes)
{
    return {bytes, QString::fromUtf8(bytes)};
}

// Not a full inverse of fromNative(): an invalid byte read as U+FFFD would come back as the three
// bytes of that character, naming another file. Use `native` for a name that came from the disk.
FileName FileName::fromText(const QString &text)
{
    return {text.toUtf8(), text};
}

QByteArray programFolder()
{
#ifdef __linux__
    // /proc/self/exe names the file that is running, whatever argv[0] says
    // and however the program was started.
    QByteArray exe(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    // readlink() cuts a long path silently and adds no terminator. A result that fills the buffer
    // may therefore be cut, and is left to the fallback below.
    if (n > 0 && n < exe.size()) {
        exe.truncate(n);
        // "/opt/app/view" has its last slash at 8 and gives "/opt/app"; "/view" has it at 0, where
        // left(0) would be empty, so the root is returned by name.
        const qsizetype slash = exe.lastIndexOf('/');
        if (slash > 0)
            return exe.left(slash);
        if (slash == 0)
            return QByteArray("/");
    }
#endif
    const QString dir = QCoreApplication::applicationDirPath();
    if (dir.isEmpty())
        throw Error(ErrorCode::NotFound, QStringLiteral("The program's own folder cannot be found"));
    return QFile::encodeName(dir);
}

QByteArray fullPath(const QByteArray &folder, const FileName &name)
{
    // The root already ends in its separator: "/" and "a.jpg" give "/a.jpg", not "//a.jpg".
    if (folder.endsWith('/'))
        return folder + name.native;
    return folder + '/' + name.native;
}

struct DirectoryListing::State {
    DIR *dir;
};

DirectoryListing::DirectoryListing(const QByteArray &folder) : folder_(folder)
{
    DIR *dir = ::opendir(folder.constData());
    // Throwing here leaves no object, so the destructor can count on state_ holding an open DIR.
    if (!dir)
        raiseSystemError(QStringLiteral("Cannot list the folder"), folder, errno);
    state_.reset(new State{dir});
}

DirectoryListing::~DirectoryListing()
{
    ::closedir(state_->dir);
}

std::optional<FileName> DirectoryListing::next()
{
    DIR *dir = state_->dir;
    for (;;) {
        // readdir() returns null both at the end and on failure, and leaves errno alone at the
        // end. Only a cleared errno tells the two apart.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                raiseSystemError(QStringLiteral("Cannot list the folder"), folder_, errno);
            return std::nullopt;
        }
        if (entry->d_name[0] == '.')
            continue;
        // A link has the type DT_LNK and so fails this test without being followed.
        bool ordinary = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems do not fill in the type; ask without
            // following a link, so a link named like a picture stays out.
            struct stat st {};
            ordinary = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (ordinary)
            return FileName::fromNative(QByteArray(entry->d_name));
    }
}

bool isOrdinaryFile(const QByteArray &path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

qint64 fileSizeIn(const Folder *folder, const QByteArray &name)
{
    struct stat st {};
    // AT_FDCWD makes fstatat() treat `name` as a plain path, relative to the working folder unless
    // it is absolute.
    const int dirfd = folder ? folder->handle() : AT_FDCWD;
    return ::fstatat(dirfd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? qint64(st.st_size) : -1;
}

FileIdentity FileIdentity::of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

FileIdentity FileIdentity::of(NativeHandle file, const NativeName &path)
{
    struct stat st {};
    if (::fstat(file, &st) != 0)
        raiseSystemError(QStringLiteral("Cannot look at"), path, errno);
    return of(st);
}

std::shared_ptr<Folder> Folder::open(const QByteArray &path)
{
    // With O_DIRECTORY a path to a file fails with ENOTDIR, which raiseSystemError() reports as
    // NotFound. O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        raiseSystemError(QStringLiteral("Cannot open the folder"), path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        raiseSystemError(QStringLiteral("Cannot open the folder"), path, err);
    }
    // The constructor is private, which rules out make_shared().
    return std::shared_ptr<Folder>(new Folder(fd, path, FileIdentity::of(st)));
}

Folder::Folder(NativeHandle handle, NativeName path, const FileIdentity &identity)
    : handle_(handle), path_(std::move(path)), identity_(identity)
{
}

Folder::~Folder()
{
    ::close(handle_);
}

void Folder::checkStillAtItsPath() const
{
    // Followed to the end: a link to this very folder still leads here.
    struct stat st {};
    // Only device and inode are compared: adding or removing files changes the folder's own times,
    // and that must not count as another folder.
    if (::stat(path_.constData(), &st) != 0 || !FileIdentity::of(st).sameFile(identity_))
        throw Error(ErrorCode::NotFound,
                    QStringLiteral("%1 is no longer the folder the run began in").arg(QFile::decodeName(path_)));
}

FolderLock Folder::lockForRun()
{
    int result;
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; a signal merely repeats
    // the attempt.
    do
        result = ::flock(handle_, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0 && errno == EWOULDBLOCK)
        return FolderLock();
    // Held, or refused for want of locks on this file system (ENOLCK,
    // EOPNOTSUPP on some network file systems): then one run per folder
    // cannot be ensured, and the run goes on as it would have without it.
    return FolderLock(handle_);
}

// Releases the lock but leaves the descriptor open, as the Folder owns and closes it. Resetting
// the handle makes a second call, such as the destructor's, do nothing.
void FolderLock::unlock()
{
    if (handle_ >= 0)
        ::flock(handle_, LOCK_UN);
    handle_ = -1;
}

namespace {

// Opens `name` of `dirfd` to read, never through a link and never waiting
// on a FIFO or device; refuses anything but an ordinary file.
int openOrdinaryFile(int dirfd, const QByteArray &name, struct stat &st)
{
    const int fd = ::openat(dirfd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // O_NOFOLLOW answers ELOOP for a link in the file's place: the name is
    // there, it just is not a picture file of this folder.
    if (fd < 0 && errno == ELOOP)
        throw Error(ErrorCode::NotAPicture,
                    QStringLiteral("%1 is a symbolic link, not a picture file").arg(QFile::decodeName(name)));
    if (fd < 0)
        raiseSystemError(QStringLiteral("Cannot read"), name, errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(ErrorCode::NotAPicture, QStringLiteral("%1 is not an ordinary file").arg(QFile::decodeName(name)));
    }
    return fd;
}

} // namespace

PictureFile openPictureIn(const Folder *folder, const NativeName &name)
{
    // A slash could lead openat() out of the folder. Without a folder `name` is a path, and
    // slashes are allowed.
    if (folder && name.contains('/'))
        throw Error(ErrorCode::NotFound, QStringLiteral("%1 is not a name of the folder").arg(QFile::decodeName(name)));
    struct stat st {};
    const int fd = openOrdinaryFile(folder ? folder->handle() : AT_FDCWD, name, st);
    // The identity comes from the same fstat() that passed the file, so it describes exactly what
    // this descriptor reads.
    return PictureFile(fd, FileIdentity::of(st));
}

// Gathers short reads until `count` bytes are in: asked for 100, pread() may give 60 and then 40.
// The result is below `count` only when the file ends first, so callers must compare the two.
// pread() leaves the descriptor's own position alone, so reads at different offsets do not disturb
// each other.
qint64 readFileAt(NativeHandle file, qint64 offset, void *into, qint64 count, const NativeName &path)
{
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::pread(file, static_cast<char *>(into) + done, size_t(count - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            raiseSystemError(QStringLiteral("Cannot read"), path, errno);
        if (n == 0)
            break; // the end, or the file shrank while we read: a decoder finds the picture cut short
        done += n;
    }
    return done;
}

// A failed fstat() simply counts as not ordinary here, whereas ordinaryFileSize() raises an error
// for it.
bool isOrdinaryOpenFile(NativeHandle file)
{
    struct stat st {};
    return ::fstat(file, &st) == 0 && S_ISREG(st.st_mode);
}

qint64 ordinaryFileSize(NativeHandle file)
{
    struct stat st {};
    if (::fstat(file, &st) != 0)
        raiseSystemError(QStringLiteral("Cannot read"), QByteArrayLiteral("the picture"), errno);
    // Tested before the size is used, because st_size tells the length of the content only for an
    // ordinary file.
    if (!S_ISREG(st.st_mode))
        throw Error(ErrorCode::NotAPicture, QStringLiteral("The picture is not an ordinary file"));
    return st.st_size;
}

} // namespace platform
