#include "storage/hidden_files_p.h"

#include "storage/bitmap_output.h"
#include "platform/error.h"
#include "platform/picture_file.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <xxhash.h>

#include <cctype>
#include <memory>

namespace platform {

namespace {

const QByteArray kPrefix = QByteArrayLiteral(".pelorin-");
const QByteArray kSuffix = QByteArrayLiteral(".tmp");
constexpr qsizetype kStampDigits = 8;
constexpr qsizetype kDigits = 16; // the stamp's 8, then 8 random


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

} // namespace

bool isOurLeftover(NativeHandle file, qint64 size, const NativeName &name, std::uint32_t stamp)
{
    char head[kStampOffset + 4];
    qint64 n = 0;
    try {
        n = readFileAt(file, 0, head, sizeof head, name);
    } catch (const Error &) {
        return false;
    }
    // A file shorter than the stamp's end must be all there is of it.
    if (mayBeOurBitmap(head, n, stamp) && (n == qint64(sizeof head) || n == size))
        return true;
    try {
        return stamp != 0 && stampOfContent(file, name) == stamp;
    } catch (const Error &) {
        return false;
    }
}

std::uint32_t stampOfContent(NativeHandle file, const NativeName &name)
{
    const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t *)> state(XXH3_createState(), XXH3_freeState);
    const std::unique_ptr<char[]> buffer(new char[kHashChunk]);
    if (!state || XXH3_64bits_reset(state.get()) != XXH_OK)
        throw Error(ErrorCode::Io, QStringLiteral("Out of memory"));
    quint64 length = 0;
    for (;;) {
        const qint64 n = readFileAt(file, qint64(length), buffer.get(), kHashChunk, name);
        XXH3_64bits_update(state.get(), buffer.get(), size_t(n));
        length += quint64(n);
        if (n < qint64(kHashChunk))
            break; // the end: a read comes short of what was asked only there
    }
    char size[8];
    qToLittleEndian<quint64>(length, size);
    XXH3_64bits_update(state.get(), size, sizeof size);
    const XXH64_hash_t digest = XXH3_64bits_digest(state.get());
    const auto stamp = std::uint32_t(digest ^ (digest >> 32));
    return stamp == 0 ? 1 : stamp;
}

NativeName hiddenNameFor(std::uint32_t stamp)
{
    // Our names are ASCII, the same in every form a system takes.
    return nativePath(QString::fromLatin1(kPrefix + hex(stamp, kStampDigits) +
                                          hex(QRandomGenerator::system()->generate(), kDigits - kStampDigits) +
                                          kSuffix));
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

} // namespace platform
