#include "codecs/wmf_gdiplus/wmf_gdi_checks_p.h"

#include "codecs/wmf/wmf_records_p.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace codecs::wmf {

namespace {

constexpr quint16 kSelectObject = 0x012D;
constexpr quint16 kDeleteObject = 0x01F0;

// Records that create an object, which takes the lowest free slot of the
// object table.
constexpr quint16 kCreatingRecords[] = {
    0x02FA, // CREATEPENINDIRECT
    0x02FB, // CREATEFONTINDIRECT
    0x02FC, // CREATEBRUSHINDIRECT
    0x00F7, // CREATEPALETTE
    0x0142, // DIBCREATEPATTERNBRUSH
    0x06FF, // CREATEREGION
};

constexpr quint32 kCoreHeaderBytes = 12;
constexpr quint32 kUncompressed = 0; // BI_RGB
constexpr quint32 kBitFields = 3;    // BI_BITFIELDS: three masks after a 40-byte header

template <typename Range, typename Value>
bool among(const Range &range, Value value)
{
    return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

// The bytes an uncompressed bitmap's header, colours and rows take; 0
// for a compressed one, whose length only its decoder knows. Colours are
// counted at 2 bytes, the least a colour entry takes (palette indices).
qint64 uncompressedBytes(const ByteReader &bytes, qint64 at)
{
    const quint32 headerBytes = bytes.u32(at);
    qint64 width, height;
    quint32 bitCount, compression = kUncompressed, coloursUsed = 0;
    if (headerBytes == kCoreHeaderBytes) {
        width = bytes.u16(at + 4);
        height = bytes.u16(at + 6);
        bitCount = bytes.u16(at + 10);
    } else {
        width = qint32(bytes.u32(at + 4));
        height = qint32(bytes.u32(at + 8));
        bitCount = bytes.u16(at + 14);
        compression = bytes.u32(at + 16);
        coloursUsed = bytes.u32(at + 32);
    }
    if (compression != kUncompressed && compression != kBitFields)
        return 0;
    const qint64 colours = bitCount <= 8 ? (coloursUsed ? qint64(coloursUsed) : qint64(1) << bitCount) : 0;
    const qint64 masks = compression == kBitFields && headerBytes == 40 ? 12 : 0;
    const qint64 rowBytes = (std::abs(width) * bitCount + 31) / 32 * 4;
    return headerBytes + masks + colours * 2 + rowBytes * std::abs(height);
}

void checkBitmap(const ByteReader &bytes, qint64 recordAt, quint32 words, quint16 function)
{
    const std::optional<RecordBitmap> bitmap = bitmapOf(function, words, recordAt);
    if (bitmap && uncompressedBytes(bytes, bitmap->at) > bitmap->bytes)
        refuse(QStringLiteral("a bitmap in it is cut short"));
}

} // namespace

void checkForGdi(const ByteReader &bytes, qint64 at)
{
    std::vector<bool> inUse; // the object table, slot by slot
    for (;;) {
        const quint32 words = bytes.u32(at);
        const quint16 function = bytes.u16(at + 4);
        if (function == kEofFunction)
            return;
        if (among(kCreatingRecords, function)) {
            const auto free = std::find(inUse.begin(), inUse.end(), false);
            if (free != inUse.end())
                *free = true;
            else
                inUse.push_back(true);
        } else if (function == kSelectObject || function == kDeleteObject) {
            const quint16 object = bytes.u16(at + kRecordHeaderBytes);
            if (object >= inUse.size() || !inUse[object])
                refuse(QStringLiteral("it uses an object it never made"));
            if (function == kDeleteObject)
                inUse[object] = false;
        }
        checkBitmap(bytes, at, words, function);
        at += qint64(words) * 2;
    }
}

} // namespace codecs::wmf
