/*
 * Opens picture files as descriptors and reads them whole into memory. Both ways of opening end in
 * openOrdinaryFile(), which checks the descriptor it has just opened, so the check and later reads
 * concern the same file even if the name is replaced. openPictureIn() wraps that descriptor in a
 * shared PictureFile, while openPictureFile() returns it bare and leaves the closing to its
 * caller.
 */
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
    // O_NONBLOCK lets the open of a FIFO return without a writer, so that the type check below can
    // refuse it.
    const int fd = ::openat(dirfd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // O_NOFOLLOW makes a link in the last place fail with ELOOP, reported here as a missing file.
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
    // A slash would let a name such as "../x" leave the folder.
    if (dirfd != AT_FDCWD && name.contains('/'))
        throw Error(ErrorCode::NotFound, QStringLiteral("%1 is not a name of the folder").arg(QFile::decodeName(name)));
    struct stat st {};
    const int fd = openOrdinaryFile(dirfd, name, st);
    return PictureFile(fd, FileIdentity::of(st));
}

int openPictureFile(const QByteArray &path)
{
    struct stat st {};
    return openOrdinaryFile(AT_FDCWD, path, st);
}

// Reads by offset and leaves `fd` open for its owner. A file of exactly `limit` bytes is still
// read.
QByteArray readPictureFrom(int fd, const QByteArray &path, qint64 limit)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        raiseSystemError(QStringLiteral("Cannot read"), path, errno);
    if (!S_ISREG(st.st_mode))
        throw Error(ErrorCode::NotAPicture, QStringLiteral("%1 is not an ordinary file").arg(QFile::decodeName(path)));
    if (st.st_size > limit)
        throw Error(ErrorCode::Limit, QStringLiteral("%1 is larger than a picture we read").arg(QFile::decodeName(path)));

    // The size is fixed here, so bytes appended later are ignored. If 1000 bytes shrink to 600,
    // the loop stops at 600 and truncate() drops the 400 never filled.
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

// Only measures: `pixels` stays a null image.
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
