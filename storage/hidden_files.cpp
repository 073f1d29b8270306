#include "storage/hidden_files_p.h"

#include "storage/bitmap_output.h"
#include "platform/error.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <xxhash.h>

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace platform {

namespace {

const QByteArray kPrefix = QByteArrayLiteral(".pelorin-");
const QByteArray kSuffix = QByteArrayLiteral(".tmp");
constexpr qsizetype kStampDigits = 8;
constexpr qsizetype kDigits = 16; // the stamp's 8, then 8 random

// Where the stamp lies in a bitmap: bfReserved1 and bfReserved2.
constexpr qsizetype kStampOffset = 6;

// Read in pieces of this size when a file is hashed (bytes).
constexpr size_t kHashChunk = 1 << 20;

QByteArray hex(std::uint64_t value, int digits)
{
    return QByteArray::number(qulonglong(value), 16).rightJustified(digits, '0');
}

// True when the first `length` bytes of a file, `head`, may be the start
// of a bitmap of ours for the source stamped `stamp`: "BM", then the file
// size, then the stamp; a file cut short by a kill or a full disk counts.
bool mayBeOurBitmap(const char *head, qsizetype length, std::uint32_t stamp)
{
    char expected[kStampOffset + 4] = {'B', 'M'};
    qToLittleEndian<quint32>(stamp, expected + kStampOffset);
    for (qsizetype i = 0; i < length && i < qsizetype(sizeof expected); ++i)
        if ((i < 2 || i >= kStampOffset) && head[i] != expected[i])
            return false;
    return true;
}

// Whether the leftover `name`, stamped `stamp`, is what a run of ours left
// there: a bitmap of that source (perhaps cut short, or empty when killed
// before its first write), or the source itself with the bytes its bitmap
// was made from. Anything else
// was put under our name by someone else and is not ours to remove.
bool isOurLeftover(int dirfd, const char *name, std::uint32_t stamp)
{
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    const std::unique_ptr<int, void (*)(int *)> closing(new int(fd), [](int *owned) {
        ::close(*owned);
        delete owned;
    });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char head[kStampOffset + 4];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0)
        return false;
    // A file shorter than the stamp's end must be all there is of it.
    if (mayBeOurBitmap(head, n, stamp) && (n == ssize_t(sizeof head) || n == st.st_size))
        return true;
    try {
        return stamp != 0 && stampOfContent(fd, name) == stamp;
    } catch (const Error &) {
        return false;
    }
}

} // namespace

std::uint32_t stampOfContent(int fd, const QByteArray &name)
{
    const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t *)> state(XXH3_createState(), XXH3_freeState);
    const std::unique_ptr<char[]> buffer(new char[kHashChunk]);
    if (!state || XXH3_64bits_reset(state.get()) != XXH_OK)
        throw Error(ErrorCode::Io, QStringLiteral("Out of memory"));
    quint64 length = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.get(), kHashChunk, off_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            raiseSystemError(QStringLiteral("Cannot read"), name, errno);
        if (n == 0)
            break;
        XXH3_64bits_update(state.get(), buffer.get(), size_t(n));
        length += quint64(n);
    }
    char size[8];
    qToLittleEndian<quint64>(length, size);
    XXH3_64bits_update(state.get(), size, sizeof size);
    const XXH64_hash_t digest = XXH3_64bits_digest(state.get());
    const auto stamp = std::uint32_t(digest ^ (digest >> 32));
    return stamp == 0 ? 1 : stamp;
}

QByteArray hiddenNameFor(std::uint32_t stamp)
{
    return kPrefix + hex(stamp, kStampDigits) + hex(QRandomGenerator::system()->generate(), kDigits - kStampDigits) +
           kSuffix;
}

bool isTemporaryName(QByteArrayView name)
{
    if (name.size() != kPrefix.size() + kDigits + kSuffix.size() || !name.startsWith(kPrefix) ||
        !name.endsWith(kSuffix))
        return false;
    for (const char c : name.sliced(kPrefix.size(), kDigits))
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::optional<std::uint32_t> stampInHiddenName(QByteArrayView name)
{
    if (!isTemporaryName(name))
        return std::nullopt;
    return std::uint32_t(name.sliced(kPrefix.size(), kStampDigits).toByteArray().toULong(nullptr, 16));
}

int renameNoReplace(int dirfd, const QByteArray &from, const QByteArray &to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(dirfd, from.constData(), dirfd, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
#endif
    if (::linkat(dirfd, from.constData(), dirfd, to.constData(), 0) == 0) {
        ::unlinkat(dirfd, from.constData(), 0);
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)
        return errno;
    struct stat st {};
    if (::fstatat(dirfd, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::renameat(dirfd, from.constData(), dirfd, to.constData()) == 0 ? 0 : errno;
}

QByteArray keepVisible(int dirfd, const QByteArray &hidden, const QByteArray &wanted)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = attempt == 0   ? wanted
                                : attempt == 1 ? wanted + ".recovered"
                                               : wanted + ".recovered-" + QByteArray::number(attempt);
        const int err = renameNoReplace(dirfd, hidden, name);
        if (err == 0)
            return name;
        if (err != EEXIST)
            break;
    }
    return QByteArray();
}

int removeLeftovers(const Folder &folder)
{
    // A descriptor of its own, so the listing has its own position.
    const int listed = ::openat(folder.handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return 0;
    }
    int removed = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::optional<std::uint32_t> stamp = stampInHiddenName(entry->d_name);
        if (!stamp)
            continue;
        if (isOurLeftover(folder.handle(), entry->d_name, *stamp)) {
            removed += ::unlinkat(folder.handle(), entry->d_name, 0) == 0;
        } else {
            // Not what we left: the user's, and it stays in sight.
            keepVisible(folder.handle(), entry->d_name, QByteArray(entry->d_name + 1));
        }
    }
    ::closedir(dir);
    return removed;
}

} // namespace platform
