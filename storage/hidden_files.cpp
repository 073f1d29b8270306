#include "storage/hidden_files_p.h"

#include "storage/bitmap_output.h"
#include "platform/error.h"
#include "platform/picture_file.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <xxhash.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace storage {

namespace {

// ".pl", the source's stamp in 8 hexadecimal digits, then 2 random
// characters: 13 characters, which FAT keeps in one long-name entry (FAT
// in user space corrupts the folder when it renames names of three).
const QByteArray kPrefix = QByteArrayLiteral(".pl");
constexpr qsizetype kStampDigits = 8;
constexpr qsizetype kRandomChars = 2;
const char kRandomAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz"; // what FAT keeps, in one case
// What earlier versions named their hidden files: ".pelorin-", 16
// hexadecimal digits (the stamp's 8 first), ".tmp"; a card may still hold
// them, and FAT in user space may have cut off their end.
const QByteArray kOldPrefix = QByteArrayLiteral(".pelorin-");
constexpr qsizetype kOldDigits = 16;
// The fewest of a stamp's digits that still tie a cut-off name to a source
// (16 bits: one foreign file in 65,536 could pass for ours).
constexpr qsizetype kMinStampDigits = 4;
// A file moved aside to free its name: ".pl-" and the name it had.
const QByteArray kAsidePrefix = QByteArrayLiteral(".pl-");

bool allHex(QByteArrayView digits)
{
    for (const char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Read in pieces of this size when a file is hashed (bytes).
constexpr size_t kHashChunk = 1 << 20;

QByteArray hex(std::uint64_t value, int digits)
{
    return QByteArray::number(qulonglong(value), 16).rightJustified(digits, '0');
}

// The bits of a stamp that `bits` of its highest bits name.
std::uint32_t stampMask(int bits)
{
    return bits >= 32 ? ~std::uint32_t(0) : bits <= 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
}

// True when the first `length` bytes of a file, `head`, may be the start
// of a bitmap of ours for the source whose stamp's highest `bits` are
// those of `stamp`: "BM", then the file size, then the stamp; a file cut
// short by a kill or a full disk counts.
bool mayBeOurBitmap(const char *head, qsizetype length, std::uint32_t stamp, int bits)
{
    char expected[kStampOffset + 4] = {'B', 'M'};
    char mask[kStampOffset + 4] = {'\xff', '\xff'};
    qToLittleEndian<quint32>(stamp, expected + kStampOffset);
    qToLittleEndian<quint32>(stampMask(bits), mask + kStampOffset);
    for (qsizetype i = 0; i < length && i < qsizetype(sizeof expected); ++i)
        if ((head[i] ^ expected[i]) & mask[i])
            return false;
    return true;
}

} // namespace

bool isOurLeftover(platform::NativeHandle file, qint64 size, const platform::NativeName &name, std::uint32_t stamp,
                   int stampBits)
{
    char head[kStampOffset + 4];
    qint64 n = 0;
    try {
        n = platform::readFileAt(file, 0, head, sizeof head, name);
    } catch (const platform::Error &) {
        return false;
    }
    // A file shorter than the stamp's end must be all there is of it.
    if (mayBeOurBitmap(head, n, stamp, stampBits) && (n == qint64(sizeof head) || n == size))
        return true;
    try {
        return stamp != 0 && ((stampOfContent(file, name) ^ stamp) & stampMask(stampBits)) == 0;
    } catch (const platform::Error &) {
        return false;
    }
}

std::uint32_t stampOfContent(platform::NativeHandle file, const platform::NativeName &name)
{
    const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t *)> state(XXH3_createState(), XXH3_freeState);
    const std::unique_ptr<char[]> buffer(new char[kHashChunk]);
    if (!state || XXH3_64bits_reset(state.get()) != XXH_OK)
        throw platform::Error(platform::ErrorCode::Io, QStringLiteral("Out of memory"));
    quint64 length = 0;
    for (;;) {
        const qint64 n = platform::readFileAt(file, qint64(length), buffer.get(), kHashChunk, name);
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

platform::NativeName hiddenNameFor(std::uint32_t stamp)
{
    QByteArray name = kPrefix + hex(stamp, kStampDigits);
    for (qsizetype i = 0; i < kRandomChars; ++i)
        name += kRandomAlphabet[QRandomGenerator::system()->bounded(int(sizeof kRandomAlphabet - 1))];
    // Our names are ASCII, the same in every form a system takes.
    return platform::nativePath(QString::fromLatin1(name));
}

platform::NativeName asideNameFor(const platform::NativeName &name)
{
    return platform::nativePath(QString::fromLatin1(kAsidePrefix)) + name;
}

std::optional<platform::NativeName> nameBeforeAside(const platform::NativeName &aside)
{
    const platform::NativeName prefix = platform::nativePath(QString::fromLatin1(kAsidePrefix));
    if (aside.size() <= prefix.size() || !aside.startsWith(prefix))
        return std::nullopt;
    return aside.sliced(prefix.size());
}

std::optional<StampInName> stampPartInHiddenName(QByteArrayView name)
{
    if (name.size() == kPrefix.size() + kStampDigits + kRandomChars && name.startsWith(kPrefix)) {
        const QByteArrayView digits = name.sliced(kPrefix.size(), kStampDigits);
        for (const char c : name.sliced(kPrefix.size() + kStampDigits))
            if (!std::strchr(kRandomAlphabet, c))
                return std::nullopt;
        if (!allHex(digits))
            return std::nullopt;
        return StampInName{std::uint32_t(digits.toByteArray().toULong(nullptr, 16)), 32};
    }
    if (!name.startsWith(kOldPrefix))
        return std::nullopt;
    // Whole, or cut off anywhere in ".tmp", or (where a driver kept only
    // the first long-name entry) in the digits, as long as four of the
    // stamp's are left.
    QByteArrayView digits = name.sliced(kOldPrefix.size());
    if (digits.size() > kOldDigits) {
        if (!QByteArrayView(".tmp").startsWith(digits.sliced(kOldDigits)))
            return std::nullopt;
        digits = digits.first(kOldDigits);
    }
    if (digits.size() < kMinStampDigits || !allHex(digits))
        return std::nullopt;
    const QByteArrayView stamp = digits.first(qMin(digits.size(), kStampDigits));
    const int bits = int(stamp.size()) * 4;
    return StampInName{std::uint32_t(stamp.toByteArray().toULong(nullptr, 16) << (32 - bits)), bits};
}

std::optional<std::uint32_t> stampInHiddenName(QByteArrayView name)
{
    const std::optional<StampInName> part = stampPartInHiddenName(name);
    if (!part || part->bits != 32)
        return std::nullopt;
    return part->stamp;
}

bool isTemporaryName(QByteArrayView name)
{
    return stampPartInHiddenName(name).has_value() ||
           (name.size() > kAsidePrefix.size() && name.startsWith(kAsidePrefix));
}

#ifdef _WIN32
std::vector<platform::FileName> namesMovedAside(const platform::NativeName &)
{
    return {}; // Windows replaces a name in one step and never moves a file aside
}
#endif

} // namespace storage
