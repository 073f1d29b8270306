#include "codecs/wmf/wmf_records_p.h"

#include "codecs/byte_source.h"
#include "codecs/decoders.h"
#include "platform/error.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace codecs::wmf {

namespace {

// The placeable header: key, handle, frame (left, top, right, bottom),
// units per inch, reserved, checksum of the ten words before it.
constexpr quint32 kPlaceableKey = 0x9AC6CDD7;
constexpr qint64 kPlaceableBytes = 22;
constexpr qint64 kPlaceableChecksumAt = 20;

// The smallest record is its header alone, 3 words; the EOF record that
// ends the list is exactly that.
constexpr quint32 kSmallestRecordWords = 3;
constexpr quint32 kEofRecordWords = 3;
// Drawings made for use stay far below this many records; a file of more
// is built to keep a decoder busy (one of repeated records held an older
// libwmf for minutes), and is refused before any is played.
constexpr qint64 kMaxRecords = 100000;

// Records that libwmf passes over although they create an object or draw:
// skipping one would leave part of the picture out or shift the index of
// every object created after it, so a file with one is refused.
constexpr quint16 kUnplayedRecords[] = {
    0x00F8, // CREATEBRUSH
    0x01F9, // CREATEPATTERNBRUSH
    0x02FD, // CREATEBITMAPINDIRECT
    0x06FE, // CREATEBITMAP
    0x0922, // BITBLT (a device-dependent bitmap)
    0x0B23, // STRETCHBLT (a device-dependent bitmap)
    0x062F, // DRAWTEXT
};

// Records that carry a device-independent bitmap, and the parameter word
// at which it starts. A DIBBITBLT of 9 parameters has none.
struct BitmapRecord {
    quint16 function;
    qint64 bitmapAtWord;
};
constexpr BitmapRecord kBitmapRecords[] = {
    {0x0F43, 11}, // STRETCHDIB
    {0x0B41, 10}, // DIBSTRETCHBLT
    {0x0940, 8},  // DIBBITBLT
    {0x0D33, 9},  // SETDIBTODEV
    {0x0142, 2},  // DIBCREATEPATTERNBRUSH
};
constexpr quint16 kDibBitBlt = 0x0940;
constexpr qint64 kDibBitBltWithoutBitmap = 9; // parameter words
// A bitmap's header: 12 bytes (OS/2) or at least 40 (Windows), as its
// first 32-bit field says.
constexpr quint32 kCoreHeaderBytes = 12;
constexpr quint32 kInfoHeaderBytes = 40;

// Windows' own picture reader (GDI+) does not trust a placeable header
// whose checksum is wrong and shows such a file as a 2 × 2 pixel picture;
// other readers ignore the checksum. A wrong one means the frame and units,
// which give the picture its size, may be damaged too, so we refuse it.
Frame readPlaceable(const ByteReader &bytes)
{
    if (!bytes.holds(0, kPlaceableBytes))
        refuse(QStringLiteral("the file is cut short in its placeable header"));
    quint16 checksum = 0;
    for (qint64 at = 0; at < kPlaceableChecksumAt; at += 2)
        checksum ^= bytes.u16(at);
    if (checksum != bytes.u16(kPlaceableChecksumAt))
        refuse(QStringLiteral("the placeable header's checksum is wrong"));
    Frame frame{bytes.s16(6), bytes.s16(8), bytes.s16(10), bytes.s16(12), bytes.u16(14)};
    if (frame.left == frame.right || frame.top == frame.bottom)
        refuse(QStringLiteral("its frame is empty"));
    if (frame.unitsPerInch == 0)
        refuse(QStringLiteral("its frame has no units per inch"));
    return frame;
}

void checkHeader(const ByteReader &bytes, qint64 at)
{
    if (!bytes.holds(at, kHeaderBytes))
        refuse(QStringLiteral("the file is cut short in its header"));
    const quint16 type = bytes.u16(at);
    const quint16 version = bytes.u16(at + 4);
    if ((type != kMemoryMetafile && type != kDiskMetafile) || bytes.u16(at + 2) != kHeaderWords ||
        (version != kVersion1 && version != kVersion3))
        refuse(QStringLiteral("its header is not that of a metafile"));
}

bool unplayed(quint16 function)
{
    return std::find(std::begin(kUnplayedRecords), std::end(kUnplayedRecords), function) != std::end(kUnplayedRecords);
}

// libwmf skips a bitmap header's size, byte by byte, to its colours even
// past the record's end: four billion steps for a damaged size field. So
// the size must be one of a header and lie within the record.
void checkBitmap(const ByteReader &bytes, qint64 recordAt, quint32 words, quint16 function)
{
    const std::optional<RecordBitmap> bitmap = bitmapOf(function, words, recordAt);
    if (!bitmap)
        return;
    if (bitmap->bytes < 4)
        refuse(QStringLiteral("a bitmap in it is damaged"));
    const quint32 headerBytes = bytes.u32(bitmap->at);
    if (headerBytes != kCoreHeaderBytes && (headerBytes < kInfoHeaderBytes || headerBytes > bitmap->bytes))
        refuse(QStringLiteral("a bitmap in it is damaged"));
}

} // namespace

[[noreturn]] void refuse(const QString &why)
{
    throw platform::Error(platform::ErrorCode::NotAPicture,
                          QStringLiteral("The WMF picture cannot be read: %1").arg(why));
}

[[noreturn]] void tooLarge(const QString &why)
{
    throw platform::Error(platform::ErrorCode::Limit,
                          QStringLiteral("The WMF picture is too large to read: %1").arg(why));
}

Headers readHeaders(QByteArrayView data)
{
    const ByteReader bytes(data, "WMF");
    Headers headers;
    if (bytes.holds(0, 4) && bytes.u32(0) == kPlaceableKey) {
        headers.frame = readPlaceable(bytes);
        headers.headerAt = kPlaceableBytes;
    }
    checkHeader(bytes, headers.headerAt);
    return headers;
}

quint32 walkRecords(const ByteReader &bytes, qint64 at)
{
    quint32 largest = kEofRecordWords;
    for (qint64 count = 0;; ++count) {
        if (count > kMaxRecords)
            tooLarge(QStringLiteral("it has more than %1 records").arg(kMaxRecords));
        if (!bytes.holds(at, kRecordHeaderBytes))
            refuse(QStringLiteral("the file is cut short before its last record"));
        const quint32 words = bytes.u32(at);
        const quint16 function = bytes.u16(at + 4);
        if (words < kSmallestRecordWords)
            refuse(QStringLiteral("a record is damaged"));
        if (!bytes.holds(at, qint64(words) * 2))
            refuse(QStringLiteral("the file is cut short in a record"));
        if (function == kEofFunction) {
            if (words != kEofRecordWords)
                refuse(QStringLiteral("its end record is damaged"));
            return largest;
        }
        if (unplayed(function))
            refuse(QStringLiteral("it holds a kind of record we cannot draw (0x%1)")
                       .arg(function, 4, 16, QLatin1Char('0')));
        checkBitmap(bytes, at, words, function);
        largest = std::max(largest, words);
        at += qint64(words) * 2;
    }
}

std::optional<RecordBitmap> bitmapOf(quint16 function, quint32 words, qint64 recordAt)
{
    const auto carries = [function](const BitmapRecord &candidate) { return candidate.function == function; };
    const auto record = std::find_if(std::begin(kBitmapRecords), std::end(kBitmapRecords), carries);
    if (record == std::end(kBitmapRecords))
        return std::nullopt;
    const qint64 parameterWords = qint64(words) - kSmallestRecordWords;
    if (function == kDibBitBlt && parameterWords == kDibBitBltWithoutBitmap)
        return std::nullopt;
    return RecordBitmap{recordAt + kRecordHeaderBytes + record->bitmapAtWord * 2,
                        (parameterWords - record->bitmapAtWord) * 2};
}

int pixels(double inches)
{
    return std::max(1, int(std::lround(inches * kPixelsPerInch)));
}

QSize frameSize(const Frame &frame)
{
    const qint64 width = std::abs(qint64(frame.right) - frame.left);
    const qint64 height = std::abs(qint64(frame.bottom) - frame.top);
    return QSize(pixels(double(width) / frame.unitsPerInch), pixels(double(height) / frame.unitsPerInch));
}

QByteArray readMetafile(ByteSource &source)
{
    if (source.size() > kMaxDecodeBytes)
        tooLarge(QStringLiteral("the file of %1 MiB is larger than the %2 MiB a metafile may be")
                     .arg((source.size() + (1 << 20) - 1) >> 20)
                     .arg(kMaxDecodeBytes >> 20));
    return source.bytesAt(0, source.size());
}

} // namespace codecs::wmf
