#include "files.h"

#include "error.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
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

} // namespace platform
