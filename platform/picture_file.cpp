#include "platform/picture_file.h"

#include "platform/error.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

PictureFile::PictureFile(int fd, const FileIdentity &identity)
    : descriptor_(new int(fd),
                  [](const int *owned) {
                      ::close(*owned);
                      delete owned;
                  }),
      identity_(identity)
{
}

namespace {

// Opens `name` of `dirfd` to read, never through a link and never waiting
// on a FIFO or device; refuses anything but an ordinary file.
int openOrdinaryFile(int dirfd, const QByteArray &name, struct stat &st)
{
    const int fd = ::openat(dirfd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        raiseSystemError(QStringLiteral("Cannot read"), name, errno == ELOOP ? ENOENT : errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(ErrorCode::NotAPicture, QStringLiteral("%1 is not an ordinary file").arg(QFile::decodeName(name)));
    }
    return fd;
}

} // namespace

PictureFile openPictureIn(int dirfd, const QByteArray &name)
{
    if (dirfd != AT_FDCWD && name.contains('/'))
        throw Error(ErrorCode::NotFound, QStringLiteral("%1 is not a name of the folder").arg(QFile::decodeName(name)));
    struct stat st {};
    const int fd = openOrdinaryFile(dirfd, name, st);
    return PictureFile(fd, FileIdentity::of(st));
}

} // namespace platform
