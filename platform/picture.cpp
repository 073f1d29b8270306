#include "picture.h"

#include "byte_source.h"
#include "decoders.h"
#include "error.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Closes a descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

int openPictureFile(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        raiseSystemError(QStringLiteral("Cannot read"), path, errno == ELOOP ? ENOENT : errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(ErrorCode::NotAPicture, QStringLiteral("%1 is not an ordinary file").arg(QFile::decodeName(path)));
    }
    return fd;
}

QByteArray readPictureFrom(int fd, const QByteArray &path, qint64 limit)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        raiseSystemError(QStringLiteral("Cannot read"), path, errno);
    if (!S_ISREG(st.st_mode))
        throw Error(ErrorCode::NotAPicture, QStringLiteral("%1 is not an ordinary file").arg(QFile::decodeName(path)));
    if (st.st_size > limit)
        throw Error(ErrorCode::Limit, QStringLiteral("%1 is larger than a picture we read").arg(QFile::decodeName(path)));

    QByteArray data(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + done, size_t(data.size() - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            raiseSystemError(QStringLiteral("Cannot read"), path, errno);
        if (n == 0)
            break; // shrank while we read: decode what is there, which fails if it is cut short
        done += n;
    }
    data.truncate(done);
    return data;
}

QByteArray readPictureFile(const QByteArray &path)
{
    Descriptor file{openPictureFile(path)};
    return readPictureFrom(file.fd, path);
}

Picture loadPicture(const QByteArray &path)
{
    Descriptor file{openPictureFile(path)};
    FileByteSource source(file.fd);
    return {probePicture(source), QImage()};
}

DecodedPicture decodePictureFile(const QByteArray &path, QSize frame)
{
    Descriptor file{openPictureFile(path)};
    FileByteSource source(file.fd);
    return decodePicture(source, frame);
}

QImage loadResourcePicture(const QString &resource)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(ErrorCode::NotFound, QStringLiteral("The picture %1 is missing from the program").arg(resource));
    return decodePicture(file.readAll(), QSize()).image;
}

} // namespace platform
