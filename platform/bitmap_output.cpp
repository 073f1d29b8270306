#include "bitmap_output.h"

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

// The temporary file, removed again unless it was put in place.
class TemporaryFile {
public:
    TemporaryFile(int dirfd, const QByteArray &folder) : dirfd_(dirfd), folder_(folder) {}
    ~TemporaryFile()
    {
        if (!name_.isEmpty())
            ::unlinkat(dirfd_, name_.constData(), 0);
    }

    // Creates it afresh (never an existing file, never through a link),
    // writes `data`, makes it durable and checks that it reads back as
    // `data` and as a bitmap of `size`.
    void write(const QByteArray &data, QSize size)
    {
        int fd = -1;
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            name_ = temporaryName();
            fd = ::openat(dirfd_, name_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            const int err = errno;
            name_.clear();
            raiseSystemError(QStringLiteral("Cannot create a file in"), folder_, err);
        }
        Descriptor file(fd);
        const QByteArray path = folder_ + '/' + name_;
        writeAll(file.fd, data, path);
        if (::fsync(file.fd) != 0)
            raiseSystemError(QStringLiteral("Cannot write"), path, errno);
        if (file.close() != 0)
            raiseSystemError(QStringLiteral("Cannot write"), path, errno);

        const QByteArray back = readAll(dirfd_, name_, data.size());
        if (back != data || decodeBmp(back, QSize()).image.size() != size)
            throw Error(ErrorCode::Io, QStringLiteral("%1 did not read back as written").arg(QString::fromUtf8(path)));
    }

    const QByteArray &name() const { return name_; }
    // It has its final name now; nothing to remove.
    void release() { name_.clear(); }

private:
    int dirfd_;
    QByteArray folder_;
    QByteArray name_;
};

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

namespace {

// replaceWithBitmap() up to the removal of the source, which is only
// renamed to one of our hidden temporary names: that is quick, and the
// file is gone from the folder as the user sees it. Returns that name
// (empty when there was no source to remove), for the caller to remove
// when it suits; if we are stopped first, the next run's clean-up does.
QByteArray placeBitmap(const QByteArray &folder, const FileName &source, const FileName &output, const QImage &frame)
{
    Descriptor dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        raiseSystemError(QStringLiteral("Cannot open the folder"), folder, errno);
    const QByteArray sourcePath = fullPath(folder, source);
    const QByteArray outputPath = fullPath(folder, output);

    struct stat st {};
    const bool sourceThere = ::fstatat(dir.fd, source.bytes.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!sourceThere && errno != ENOENT)
        raiseSystemError(QStringLiteral("Cannot look at"), sourcePath, errno);
    if (sourceThere && !S_ISREG(st.st_mode))
        throw Error(ErrorCode::NotAPicture, QStringLiteral("%1 is not an ordinary file").arg(source.text));
    // Anyone who may write to a folder may remove its files, whatever their
    // own permissions; a file nobody may write to is meant to stay.
    if (sourceThere && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        throw Error(ErrorCode::ReadOnly, QStringLiteral("%1 is read-only").arg(source.text));
    const std::uint32_t stamp = sourceThere ? stampOf(st) : 0;

    const bool sameName = output.bytes == source.bytes;
    struct stat taken {};
    const bool outputTaken = !sameName && ::fstatat(dir.fd, output.bytes.constData(), &taken, AT_SYMLINK_NOFOLLOW) == 0;
    const bool replaceOurs = outputTaken && sourceThere && isOurBitmapOf(dir.fd, output.bytes, stamp);
    if (outputTaken && !replaceOurs)
        throw Error(ErrorCode::Exists, QStringLiteral("%1 already exists").arg(output.text));

    TemporaryFile temporary(dir.fd, folder);
    temporary.write(encodeBitmap(frame, stamp), frame.size());

    if (sameName || replaceOurs) {
        if (::renameat(dir.fd, temporary.name().constData(), dir.fd, output.bytes.constData()) != 0)
            raiseSystemError(QStringLiteral("Cannot save"), outputPath, errno);
    } else {
        renameNoReplace(dir.fd, temporary.name(), output.bytes, folder);
    }
    temporary.release();
    // The new name must be on disk before the source goes.
    if (::fsync(dir.fd) != 0)
        raiseSystemError(QStringLiteral("Cannot save"), outputPath, errno);

    if (sameName || !sourceThere)
        return QByteArray();
    const QByteArray hidden = temporaryName();
#ifdef RENAME_NOREPLACE
    int moved = ::renameat2(dir.fd, source.bytes.constData(), dir.fd, hidden.constData(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
#else
    int moved = -1;
#endif
        moved = ::renameat(dir.fd, source.bytes.constData(), dir.fd, hidden.constData());
    if (moved != 0) {
        const int err = errno;
        ::unlinkat(dir.fd, output.bytes.constData(), 0);
        ::fsync(dir.fd);
        raiseSystemError(QStringLiteral("Cannot remove"), sourcePath, err);
    }
    return folder + '/' + hidden;
}

} // namespace

void replaceWithBitmap(const QByteArray &folder, const FileName &source, const FileName &output, const QImage &frame)
{
    const QByteArray removed = placeBitmap(folder, source, output, frame);
    if (!removed.isEmpty())
        ::unlink(removed.constData());
}

BitmapCommitter::BitmapCommitter() : thread_([this] { work(); })
{
    // Removing a large file costs the file system more than writing a
    // small one; a few threads do it while the next bitmaps are saved.
    for (std::thread &remover : removers_)
        remover = std::thread([this] { remove(); });
}

BitmapCommitter::~BitmapCommitter()
{
    finish();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (std::thread &remover : removers_)
        remover.join();
}

void BitmapCommitter::add(qsizetype index, const QByteArray &folder, const FileName &source, const FileName &output,
                          const QImage &frame)
{
    {
        const std::lock_guard lock(mutex_);
        if (failure_)
            return;
        queue_.push_back({index, folder, source, output, frame.copy()});
    }
    changed_.notify_all();
}

std::optional<BitmapCommitter::Failure> BitmapCommitter::failure() const
{
    const std::lock_guard lock(mutex_);
    return failure_;
}

std::optional<BitmapCommitter::Failure> BitmapCommitter::finish()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return failure_;
}

void BitmapCommitter::remove()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !removals_.empty() || (stopping_ && queue_.empty() && !busy_); });
        if (removals_.empty())
            return;
        const QByteArray path = removals_.front();
        removals_.pop_front();
        lock.unlock();
        ::unlink(path.constData());
        lock.lock();
    }
}

void BitmapCommitter::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        std::optional<Failure> failed;
        QByteArray removed;
        try {
            removed = placeBitmap(job.folder, job.source, job.output, job.frame);
        } catch (const Error &e) {
            failed = Failure{job.index, e};
        } catch (const std::exception &e) {
            failed = Failure{job.index, Error(ErrorCode::Io, QString::fromUtf8(e.what()))};
        }
        lock.lock();
        busy_ = false;
        if (!removed.isEmpty())
            removals_.push_back(removed);
        if (failed) {
            failure_ = failed;
            queue_.clear();
        }
        changed_.notify_all();
    }
}

} // namespace platform
