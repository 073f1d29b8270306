#include "platform/files.h"

#include "platform/error.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FileName FileName::fromBytes(const QByteArray &bytes)
{
    return {bytes, QString::fromUtf8(bytes)};
}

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
    if (n > 0 && n < exe.size()) {
        exe.truncate(n);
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
    if (folder.endsWith('/'))
        return folder + name.bytes;
    return folder + '/' + name.bytes;
}

DirectoryListing::DirectoryListing(const QByteArray &folder) : folder_(folder)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        raiseSystemError(QStringLiteral("Cannot list the folder"), folder, errno);
    dir_ = dir;
}

DirectoryListing::~DirectoryListing()
{
    ::closedir(static_cast<DIR *>(dir_));
}

std::optional<FileName> DirectoryListing::next()
{
    DIR *dir = static_cast<DIR *>(dir_);
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                raiseSystemError(QStringLiteral("Cannot list the folder"), folder_, errno);
            return std::nullopt;
        }
        if (entry->d_name[0] == '.')
            continue;
        bool ordinary = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems do not fill in the type; ask without
            // following a link, so a link named like a picture stays out.
            struct stat st {};
            ordinary = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (ordinary)
            return FileName::fromBytes(QByteArray(entry->d_name));
    }
}

bool isOrdinaryFile(const QByteArray &path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

FileIdentity FileIdentity::of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileIdentity::sameContentAs(const FileIdentity &other) const
{
    return sameFile(other) && size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
}

std::shared_ptr<Folder> Folder::open(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        raiseSystemError(QStringLiteral("Cannot open the folder"), path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        raiseSystemError(QStringLiteral("Cannot open the folder"), path, err);
    }
    return std::shared_ptr<Folder>(new Folder(fd, path, st));
}

Folder::Folder(int fd, QByteArray path, const struct stat &st)
    : fd_(fd), path_(std::move(path)), device_(st.st_dev), inode_(st.st_ino)
{
}

Folder::~Folder()
{
    ::close(fd_);
}

void Folder::checkStillAtItsPath() const
{
    // Followed to the end: a link to this very folder still leads here.
    struct stat st {};
    if (::stat(path_.constData(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_)
        throw Error(ErrorCode::NotFound,
                    QStringLiteral("%1 is no longer the folder the run began in").arg(QFile::decodeName(path_)));
}

FolderLock Folder::lockForRun()
{
    int result;
    do
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0 && errno == EWOULDBLOCK)
        return FolderLock();
    // Held, or refused for want of locks on this file system (ENOLCK,
    // EOPNOTSUPP on some network file systems): then one run per folder
    // cannot be ensured, and the run goes on as it would have without it.
    return FolderLock(fd_);
}

void FolderLock::unlock()
{
    if (fd_ >= 0)
        ::flock(fd_, LOCK_UN);
    fd_ = -1;
}

} // namespace platform
