#include "codecs/jpeg_decoder_p.h"

#include <QTransform>

#include <optional>

// Where a JPEG's pixels go: the DCT scale it is decoded at, and the turn
// its Exif orientation asks for, read from the TIFF block of its Exif
// segment and applied to the frame once the picture is reduced.

namespace codecs::jpeg {

namespace {

constexpr quint16 kOrientationTag = 0x0112;

// The bytes of one value of a TIFF integer type, and whether it is signed;
// 0 for a type that holds no integer. Cameras write the orientation as a
// SHORT, but some (Panasonic's) as an SLONG, and viewers read any of them.
struct IntegerType {
    int bytes;
    bool isSigned;
};
IntegerType integerType(quint32 type)
{
    switch (type) {
    case 1:
        return {1, false}; // BYTE
    case 3:
        return {2, false}; // SHORT
    case 4:
        return {4, false}; // LONG
    case 6:
        return {1, true}; // SBYTE
    case 8:
        return {2, true}; // SSHORT
    case 9:
        return {4, true}; // SLONG
    default:
        return {0, false};
    }
}

// The unsigned `bytes`-byte integer at `at` in `tiff`, nothing past its end.
std::optional<quint32> tiffNumber(QByteArrayView tiff, bool bigEndian, qint64 at, int bytes)
{
    if (at < 0 || at > tiff.size() - bytes)
        return std::nullopt;
    quint32 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= quint32(quint8(tiff[at + i])) << (8 * (bigEndian ? bytes - 1 - i : i));
    return value;
}

} // namespace

Scale reducedScale(QSize stored, QSize target)
{
    const auto side = [](int length, unsigned numerator) {
        return int((qint64(length) * numerator + kScaleDenominator - 1) / kScaleDenominator);
    };
    for (unsigned numerator = 1;; ++numerator) {
        const QSize size(side(stored.width(), numerator), side(stored.height(), numerator));
        if (numerator == kScaleDenominator || (size.width() >= target.width() && size.height() >= target.height())) {
            // At 7/8 libjpeg-turbo works with plain C transforms of 7 × 7
            // (14 × 14 for subsampled colour), at full size with its vector
            // ones, and the whole picture decodes and reduces faster
            // (bench/README.md).
            if (numerator == kScaleDenominator - 1)
                return {kScaleDenominator, stored};
            return {numerator, size};
        }
    }
}

int exifOrientation(QByteArrayView tiff)
{
    bool bigEndian = false;
    if (tiff.startsWith(QByteArrayView("MM\0\x2A", 4)))
        bigEndian = true;
    else if (!tiff.startsWith(QByteArrayView("II\x2A\0", 4)))
        return 1;
    const auto number = [&](qint64 at, int bytes) { return tiffNumber(tiff, bigEndian, at, bytes); };
    const std::optional<quint32> directory = number(4, 4);
    const std::optional<quint32> entries = directory ? number(*directory, 2) : std::nullopt;
    if (!entries)
        return 1;
    for (quint32 i = 0; i < *entries; ++i) {
        const qint64 entry = qint64(*directory) + 2 + 12 * qint64(i); // 12 bytes an entry
        const std::optional<quint32> tag = number(entry, 2);
        if (!tag)
            return 1;
        if (*tag != kOrientationTag)
            continue;
        const std::optional<quint32> type = number(entry + 2, 2);
        const IntegerType integer = integerType(type.value_or(0));
        if (integer.bytes == 0)
            return 1;
        // One value of up to 4 bytes lies in the entry itself, from its
        // first byte whichever the byte order.
        const std::optional<quint32> raw = number(entry + 8, integer.bytes);
        if (!raw)
            return 1;
        const int shift = 32 - 8 * integer.bytes;
        const qint64 value = integer.isSigned ? qint64(qint32(*raw << shift) >> shift) : qint64(*raw);
        return value >= 1 && value <= 8 ? int(value) : 1;
    }
    return 1;
}

bool swapsAxes(int orientation)
{
    return orientation >= 5;
}

QImage orient(QImage image, int orientation)
{
    const auto rotated = [&](qreal degrees) { return image.transformed(QTransform().rotate(degrees)); };
    switch (orientation) {
    case 2:
        return std::move(image).mirrored(true, false);
    case 3:
        return std::move(image).mirrored(true, true);
    case 4:
        return std::move(image).mirrored(false, true);
    case 5: // transpose: rotate 90° clockwise, then mirror left to right
        return rotated(90).mirrored(true, false);
    case 6:
        return rotated(90);
    case 7: // transverse: rotate 90° clockwise, then mirror top to bottom
        return rotated(90).mirrored(false, true);
    case 8:
        return rotated(270);
    default:
        return image;
    }
}

} // namespace codecs::jpeg
