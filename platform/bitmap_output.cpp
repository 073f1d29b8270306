#include "bitmap_output.h"
#include "bitmap_output_p.h"

#include "decoders.h"
#include "error.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QtEndian>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace platform {

namespace {

const QByteArray kTemporaryPrefix = QByteArrayLiteral(".pelorin-");
const QByteArray kTemporarySuffix = QByteArrayLiteral(".tmp");
constexpr qsizetype kTemporaryDigits = 16;

// Where the stamp lies in a bitmap: bfReserved1 and bfReserved2.
constexpr qsizetype kStampOffset = 6;

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { close(); }
    int close()
    {
        const int result = fd >= 0 ? ::close(fd) : 0;
        fd = -1;
        return result;
    }
};

// A digest of what makes a source file this very file: device, inode,
// size and modification time. A file restored from a backup or changed
// since gets another one. FNV-1a, so it is the same in every run.
std::uint32_t stampOf(const struct stat &st)
{
    std::uint32_t hash = 2166136261u;
    const auto mix = [&hash](std::uint64_t value) {
        for (int i = 0; i < 8; ++i, value >>= 8) {
            hash ^= std::uint32_t(value & 0xFF);
            hash *= 16777619u;
        }
    };
    mix(std::uint64_t(st.st_dev));
    mix(std::uint64_t(st.st_ino));
    mix(std::uint64_t(st.st_size));
    mix(std::uint64_t(st.st_mtim.tv_sec));
    mix(std::uint64_t(st.st_mtim.tv_nsec));
    return hash == 0 ? 1 : hash; // 0 is what every other bitmap has there
}

QByteArray temporaryName()
{
    const quint64 random = QRandomGenerator::system()->generate64();
    return kTemporaryPrefix + QByteArray::number(random, 16).rightJustified(kTemporaryDigits, '0') + kTemporarySuffix;
}

void writeAll(int fd, const QByteArray &data, const QByteArray &path)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            raiseSystemError(QStringLiteral("Cannot write"), path, n < 0 ? errno : ENOSPC);
        done += n;
    }
}

QByteArray readAll(int dirfd, const QByteArray &name, qsizetype expected)
{
    Descriptor file(::openat(dirfd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0)
        raiseSystemError(QStringLiteral("Cannot read back"), name, errno);
    QByteArray data(expected + 1, Qt::Uninitialized); // one more, to see a file that grew
    qsizetype done = 0;
    for (;;) {
        const ssize_t n = ::read(file.fd, data.data() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            raiseSystemError(QStringLiteral("Cannot read back"), name, errno);
        if (n == 0 || (done += n) == data.size())
            break;
    }
    data.truncate(done);
    return data;
}

// Gives the temporary file `from` the name `to`, which must be free: the
// atomic no-replace rename, or, where the file system has none, a hard
// link (which fails on a taken name too) and the removal of the old name.
void renameNoReplace(int dirfd, const QByteArray &from, const QByteArray &to, const QByteArray &folder)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(dirfd, from.constData(), dirfd, to.constData(), RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        raiseSystemError(QStringLiteral("Cannot save"), folder + '/' + to, errno);
#endif
    if (::linkat(dirfd, from.constData(), dirfd, to.constData(), 0) == 0) {
        ::unlinkat(dirfd, from.constData(), 0);
        return;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)
        raiseSystemError(QStringLiteral("Cannot save"), folder + '/' + to, errno);
    // No links either (FAT, say): claim the name with an empty file of our
    // own, which O_EXCL makes sure was free, and rename over that.
    const int placeholder = ::openat(dirfd, to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (placeholder < 0)
        raiseSystemError(QStringLiteral("Cannot save"), folder + '/' + to, errno);
    ::close(placeholder);
    if (::renameat(dirfd, from.constData(), dirfd, to.constData()) != 0) {
        const int err = errno;
        ::unlinkat(dirfd, to.constData(), 0);
        raiseSystemError(QStringLiteral("Cannot save"), folder + '/' + to, err);
    }
}

// True when the file `name` is a bitmap we wrote for the source stamped
// `stamp`.
bool isOurBitmapOf(int dirfd, const QByteArray &name, std::uint32_t stamp)
{
    Descriptor file(::openat(dirfd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char header[kStampOffset + 4];
    if (::pread(file.fd, header, sizeof header, 0) != ssize_t(sizeof header))
        return false;
    return header[0] == 'B' && header[1] == 'M' && qFromLittleEndian<quint32>(header + kStampOffset) == stamp;
}

} // namespace

bool isTemporaryName(QByteArrayView name)
{
    if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits + kTemporarySuffix.size() ||
        !name.startsWith(kTemporaryPrefix) || !name.endsWith(kTemporarySuffix))
        return false;
    for (const char c : name.sliced(kTemporaryPrefix.size(), kTemporaryDigits))
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

int removeLeftovers(const QByteArray &folder)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return 0;
    int removed = 0;
    while (const dirent *entry = ::readdir(dir))
        if (isTemporaryName(entry->d_name) && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
            ++removed;
    ::closedir(dir);
    return removed;
}

QByteArray encodeBitmap(const QImage &frame, std::uint32_t stamp)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // Qt writes an opaque image as 24 bits per pixel with a 40-byte header.
    if (!frame.convertToFormat(QImage::Format_RGB32).save(&buffer, "BMP") || data.size() < kStampOffset + 4)
        throw Error(ErrorCode::Io, QStringLiteral("The bitmap cannot be encoded"));
    qToLittleEndian<quint32>(stamp, data.data() + kStampOffset);
    return data;
}

// Checks that the source may be replaced and writes the bitmap under a
// fresh temporary name (never an existing file, never through a link),
// not yet flushed.
Replacement prepare(const QByteArray &folder, const FileName &source, const FileName &output, const QImage &frame)
{
    Replacement r;
    r.folder = folder;
    r.source = source;
    r.output = output;
    r.size = frame.size();
    r.dirfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r.dirfd < 0)
        raiseSystemError(QStringLiteral("Cannot open the folder"), folder, errno);

    struct stat st {};
    r.sourceThere = ::fstatat(r.dirfd, source.bytes.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!r.sourceThere && errno != ENOENT)
        raiseSystemError(QStringLiteral("Cannot look at"), fullPath(folder, source), errno);
    if (r.sourceThere && !S_ISREG(st.st_mode))
        throw Error(ErrorCode::NotAPicture, QStringLiteral("%1 is not an ordinary file").arg(source.text));
    // Anyone who may write to a folder may remove its files, whatever their
    // own permissions; a file nobody may write to is meant to stay.
    if (r.sourceThere && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        throw Error(ErrorCode::ReadOnly, QStringLiteral("%1 is read-only").arg(source.text));
    const std::uint32_t stamp = r.sourceThere ? stampOf(st) : 0;

    const bool sameName = output.bytes == source.bytes;
    struct stat taken {};
    const bool outputTaken = !sameName && ::fstatat(r.dirfd, output.bytes.constData(), &taken, AT_SYMLINK_NOFOLLOW) == 0;
    const bool ours = outputTaken && r.sourceThere && isOurBitmapOf(r.dirfd, output.bytes, stamp);
    if (outputTaken && !ours)
        throw Error(ErrorCode::Exists, QStringLiteral("%1 already exists").arg(output.text));
    r.replacing = sameName || ours;

    r.written = encodeBitmap(frame, stamp);
    for (int attempt = 0; attempt < 16 && r.fd < 0; ++attempt) {
        r.temporary = temporaryName();
        r.fd = ::openat(r.dirfd, r.temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (r.fd < 0 && errno != EEXIST)
            break;
    }
    if (r.fd < 0) {
        const int err = errno;
        r.temporary.clear();
        raiseSystemError(QStringLiteral("Cannot create a file in"), folder, err);
    }
    writeAll(r.fd, r.written, folder + '/' + r.temporary);
    return r;
}

namespace {

// Flushes the bitmap to disk and checks that it reads back as written and
// as a bitmap of its size. Of several replacements flushed one after the
// other, the first pays for the journal and the rest come nearly free.
void makeDurable(Replacement &r)
{
    const QByteArray path = r.folder + '/' + r.temporary;
    if (::fsync(r.fd) != 0)
        raiseSystemError(QStringLiteral("Cannot write"), path, errno);
    const int fd = std::exchange(r.fd, -1);
    if (::close(fd) != 0)
        raiseSystemError(QStringLiteral("Cannot write"), path, errno);
    const QByteArray back = readAll(r.dirfd, r.temporary, r.written.size());
    if (back != r.written || decodeBmp(back, QSize()).image.size() != r.size)
        throw Error(ErrorCode::Io, QStringLiteral("%1 did not read back as written").arg(QString::fromUtf8(path)));
    r.written.clear();
}

// Gives the bitmap its name: over the source itself, or over our own
// earlier bitmap of it, or where the name is free.
void place(Replacement &r)
{
    if (r.replacing) {
        if (::renameat(r.dirfd, r.temporary.constData(), r.dirfd, r.output.bytes.constData()) != 0)
            raiseSystemError(QStringLiteral("Cannot save"), fullPath(r.folder, r.output), errno);
    } else {
        renameNoReplace(r.dirfd, r.temporary, r.output.bytes, r.folder);
    }
    r.temporary.clear();
    r.placed = true;
}

// The new names must be on disk before any source goes.
void syncFolder(const Replacement &r)
{
    if (::fsync(r.dirfd) != 0)
        raiseSystemError(QStringLiteral("Cannot save"), r.folder, errno);
}

// Moves the source to one of our hidden temporary names, which is quick
// and takes it out of the folder as the user sees it. Returns that path
// (empty when there was no source to move), for the caller to remove when
// it suits; if we are stopped first, the next run's clean-up does. A
// source that cannot be moved takes our bitmap back with it: the source
// stays, and no output is left.
QByteArray moveSourceAway(Replacement &r)
{
    if (r.output.bytes == r.source.bytes || !r.sourceThere)
        return QByteArray();
    const QByteArray hidden = temporaryName();
#ifdef RENAME_NOREPLACE
    int moved = ::renameat2(r.dirfd, r.source.bytes.constData(), r.dirfd, hidden.constData(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
#else
    int moved = -1;
#endif
        moved = ::renameat(r.dirfd, r.source.bytes.constData(), r.dirfd, hidden.constData());
    if (moved != 0) {
        const int err = errno;
        ::unlinkat(r.dirfd, r.output.bytes.constData(), 0);
        ::fsync(r.dirfd);
        raiseSystemError(QStringLiteral("Cannot remove"), fullPath(r.folder, r.source), err);
    }
    return r.folder + '/' + hidden;
}

// Undoes place() for a replacement whose source was not moved: the output
// of a source that stays must not stay. Only for outputs that took a free
// name; one that replaced a file cannot be taken back.
void takeBack(Replacement &r)
{
    if (r.placed && !r.replacing)
        ::unlinkat(r.dirfd, r.output.bytes.constData(), 0);
}

} // namespace

// Replaces the sources of `batch`, in its order: every bitmap flushed,
// put in place, the folder flushed, then every source moved away. The
// first that fails stops the rest, and those after it leave no trace.
// Returns the paths of the moved sources, for removal.
std::vector<QByteArray> replaceAll(std::vector<Replacement> &batch, std::optional<std::pair<size_t, Error>> &failed)
{
    size_t ready = 0;
    const auto attempt = [&](auto &&step, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            try {
                step(batch[i]);
            } catch (const Error &e) {
                failed.emplace(i, e);
                return i;
            }
        }
        return to;
    };
    ready = attempt(makeDurable, 0, batch.size());
    ready = attempt(place, 0, ready);
    std::vector<QByteArray> moved;
    if (ready == 0)
        return moved;
    try {
        syncFolder(batch[0]);
    } catch (const Error &e) {
        for (size_t i = 0; i < ready; ++i)
            takeBack(batch[i]);
        failed.emplace(0, e);
        return moved;
    }
    for (size_t i = 0; i < ready; ++i) {
        try {
            const QByteArray path = moveSourceAway(batch[i]);
            if (!path.isEmpty())
                moved.push_back(path);
        } catch (const Error &e) {
            for (size_t later = i + 1; later < ready; ++later)
                takeBack(batch[later]);
            ::fsync(batch[i].dirfd);
            failed.emplace(i, e);
            break;
        }
    }
    return moved;
}

void replaceWithBitmap(const QByteArray &folder, const FileName &source, const FileName &output, const QImage &frame)
{
    std::vector<Replacement> one;
    one.push_back(prepare(folder, source, output, frame));
    std::optional<std::pair<size_t, Error>> failed;
    for (const QByteArray &path : replaceAll(one, failed))
        ::unlink(path.constData());
    if (failed)
        throw failed->second;
}

} // namespace platform
