#include "picture.h"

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

QByteArray readPictureFile(const QByteArray &path)
{
    const QString reading = QStringLiteral("Cannot read");
    Descriptor file{::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0)
        raiseSystemError(reading, path, errno == ELOOP ? ENOENT : errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        raiseSystemError(reading, path, errno);
    if (!S_ISREG(st.st_mode))
        throw Error(ErrorCode::NotAPicture, QStringLiteral("%1 is not an ordinary file").arg(QFile::decodeName(path)));
    if (st.st_size > kMaxPictureFileBytes)
        throw Error(ErrorCode::Limit, QStringLiteral("%1 is larger than a picture we read").arg(QFile::decodeName(path)));

    QByteArray data(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(file.fd, data.data() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            raiseSystemError(reading, path, errno);
        if (n == 0)
            break; // shrank while we read: decode what is there, which fails if it is cut short
        done += n;
    }
    data.truncate(done);
    return data;
}

Picture loadPicture(const QByteArray &path)
{
    const QByteArray data = readPictureFile(path);
    return {probePicture(data), QImage()};
}

QImage loadResourcePicture(const QString &resource)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(ErrorCode::NotFound, QStringLiteral("The picture %1 is missing from the program").arg(resource));
    return decodePicture(file.readAll(), QSize()).image;
}

} // namespace platform
