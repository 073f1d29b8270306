// Follows Microsoft's Windows GDI documentation of device-independent
// bitmaps: BITMAPFILEHEADER, BITMAPCOREHEADER (OS/2 1.x), BITMAPINFOHEADER
// and its V4 and V5 successors, bit fields and the RLE4/RLE8 encodings
// ("Bitmap Storage" and "Bitmap Compression" in the Win32 reference).

#include "codecs/decoders.h"

#include "codecs/byte_reader_p.h"
#include "codecs/byte_source.h"
#include "platform/error.h"
#include "codecs/frame_accumulator.h"
#include "platform/picture_file.h"

#include <QList>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <bit>
#include <vector>
#include <utility>

// Windows and OS/2 bitmaps, read by our own code: Qt's reader accepts a
// file cut short as whole, and a picture we replace must never be half of
// one. The pixels are read as a stream, a piece of a row at a time, and go
// straight into the frame. Every offset and length is a qint64 computed
// from fields of at most 32 bits, checked before any product of two of
// them, so no sum or product below can overflow.

namespace codecs {

namespace {

constexpr qint64 kFileHeaderBytes = 14;
constexpr qint64 kCoreHeaderBytes = 12; // OS/2 1.x BITMAPCOREHEADER
constexpr qint64 kInfoHeaderBytes = 40; // BITMAPINFOHEADER
constexpr qint64 kV2HeaderBytes = 52;   // adds the red, green and blue masks
constexpr qint64 kV3HeaderBytes = 56;   // adds the alpha mask

constexpr quint32 kRgb = 0;
constexpr quint32 kRle8 = 1;
constexpr quint32 kRle4 = 2;
constexpr quint32 kBitFields = 3;

// Everything up to the end of the largest colour table: the file header,
// a V5 header, three masks and 256 entries of 4 bytes.
constexpr qint64 kHeaderRegionBytes = 14 + 124 + 12 + 256 * 4;

// Pixels converted at once: a row of any width goes in pieces of this
// many, a whole number of bytes at every depth.
constexpr qint64 kPiecePixels = 8192;

[[noreturn]] void refuse(const QString &why)
{
    throw platform::Error(platform::ErrorCode::NotAPicture,
                          QStringLiteral("The BMP picture cannot be read: %1").arg(why));
}

[[noreturn]] void cutShort()
{
    refuse(QStringLiteral("the file is cut short"));
}

// One colour channel of a bit-field pixel: where its bits lie and how a
// field of any width stretches to 0..255.
struct Channel {
    quint32 mask = 0;
    int shift = 0;
    quint64 largest = 0; // the field's largest value; 0 when the channel is absent

    static Channel of(quint32 mask)
    {
        Channel channel{mask, 0, 0};
        if (mask != 0) {
            channel.shift = std::countr_zero(mask);
            channel.largest = mask >> channel.shift;
            if ((channel.largest & (channel.largest + 1)) != 0)
                refuse(QStringLiteral("its colour mask %1 is not one run of bits").arg(mask, 8, 16, QLatin1Char('0')));
        }
        return channel;
    }

    int level(quint32 pixel) const
    {
        if (largest == 0)
            return 0;
        const quint64 value = (pixel & mask) >> shift;
        return int((value * 255 + largest / 2) / largest); // rounded to nearest
    }
};

// The colour of a 16- or 32-bit pixel.
struct BitFields {
    Channel red, green, blue, alpha;
    bool transparent = false;

    QRgb colour(quint32 pixel) const
    {
        const QRgb rgb = qRgb(red.level(pixel), green.level(pixel), blue.level(pixel));
        if (!transparent)
            return rgb;
        return qPremultiply(qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), alpha.level(pixel)));
    }
};

struct Header {
    qint64 infoBytes = 0;
    qint64 width = 0;
    qint64 height = 0; // rows, whatever the direction
    bool topDown = false;
    int bits = 0;
    quint32 compression = kRgb;
    quint32 coloursUsed = 0;
    BitFields fields;          // 16 and 32 bits
    qint64 paletteAt = 0;      // byte offset of the colour table
    qint64 paletteEntries = 0; // entries we read, 0 above 8 bits
    qint64 paletteEntryBytes = 4;
    qint64 pixelsAt = 0; // bfOffBits
};

void readCoreHeader(const ByteReader &bytes, Header &h)
{
    // Sizes are unsigned 16-bit; a core bitmap is always bottom-up.
    h.width = bytes.u16(18);
    h.height = bytes.u16(20);
    h.bits = bytes.u16(24);
    h.paletteEntryBytes = 3; // RGBTRIPLE
    if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 24)
        refuse(QStringLiteral("an OS/2 bitmap of %1 bits a pixel").arg(h.bits));
}

void readInfoHeader(const ByteReader &bytes, Header &h)
{
    h.width = qint32(bytes.u32(18));
    const qint64 height = qint32(bytes.u32(22));
    h.topDown = height < 0;
    h.height = h.topDown ? -height : height;
    h.bits = bytes.u16(28);
    h.compression = bytes.u32(30);
    h.coloursUsed = bytes.u32(46);

    const bool kindKnown = (h.compression == kRgb && (h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 16 ||
                                                      h.bits == 24 || h.bits == 32)) ||
                           (h.compression == kRle8 && h.bits == 8) || (h.compression == kRle4 && h.bits == 4) ||
                           (h.compression == kBitFields && (h.bits == 16 || h.bits == 32));
    if (!kindKnown)
        refuse(
            QStringLiteral("compression %1 at %2 bits a pixel is of no kind we know").arg(h.compression).arg(h.bits));
    // Windows itself refuses a compressed bitmap stored top-down.
    if (h.topDown && (h.compression == kRle8 || h.compression == kRle4))
        refuse(QStringLiteral("a run-length encoded picture is stored top-down"));
}

void readBitFields(const ByteReader &bytes, Header &h)
{
    if (h.bits == 16 && h.compression == kRgb) {
        h.fields = {Channel::of(0x7C00), Channel::of(0x03E0), Channel::of(0x001F), {}, false};
        return;
    }
    if (h.bits == 32 && h.compression == kRgb) {
        h.fields = {Channel::of(0xFF0000), Channel::of(0xFF00), Channel::of(0xFF), {}, false};
        return;
    }
    // A 40-byte header is followed by three masks; later headers hold them.
    const qint64 masksAt = kFileHeaderBytes + kInfoHeaderBytes;
    const quint32 red = bytes.u32(masksAt);
    const quint32 green = bytes.u32(masksAt + 4);
    const quint32 blue = bytes.u32(masksAt + 8);
    const quint32 alpha = h.infoBytes >= kV3HeaderBytes ? bytes.u32(masksAt + 12) : 0;
    if ((red | green | blue) == 0)
        refuse(QStringLiteral("its colour masks are all empty"));
    if (h.bits == 16 && ((red | green | blue | alpha) >> 16) != 0)
        refuse(QStringLiteral("its colour masks reach beyond 16 bits a pixel"));
    h.fields = {Channel::of(red), Channel::of(green), Channel::of(blue), Channel::of(alpha), alpha != 0};
}

// How many colours the table holds: biClrUsed (0 meaning all 2^bits), but
// no more than fit before the pixels, since some writers store a shorter
// table than the depth allows and place the pixels right after it.
void sizePalette(Header &h)
{
    if (h.bits > 8)
        return;
    const qint64 all = qint64(1) << h.bits;
    const qint64 declared = h.coloursUsed == 0 ? all : std::min<qint64>(h.coloursUsed, all);
    h.paletteEntries = std::min(declared, (h.pixelsAt - h.paletteAt) / h.paletteEntryBytes);
    if (h.paletteEntries == 0)
        refuse(QStringLiteral("its colour table is missing"));
}

qint64 strideOf(const Header &h)
{
    return (h.width * h.bits + 31) / 32 * 4; // bytes a row, padded to 4
}

bool runLength(const Header &h)
{
    return h.compression == kRle8 || h.compression == kRle4;
}

// A picture's limit is the largest file we read: an uncompressed one must
// fit in it, and a run-length encoded one may have as many pixels as an
// uncompressed one of its depth in a file of that size.
void checkLimit(const Header &h)
{
    const QString what =
        QStringLiteral("The BMP picture of %1 × %2 pixels at %3 bits a pixel").arg(h.width).arg(h.height).arg(h.bits);
    const qint64 largest = platform::kMaxPictureFileBytes;
    if (runLength(h)) {
        if (h.width * h.height > largest * 8 / h.bits) // each factor is below 2^32
            throw platform::Error(platform::ErrorCode::Limit,
                                  QStringLiteral("%1 has more pixels than fit uncompressed in the %2 MiB of "
                                                 "the largest picture file we read")
                                      .arg(what)
                                      .arg(largest >> 20));
        return;
    }
    const qint64 stride = strideOf(h);
    if (stride > largest || h.pixelsAt + stride * h.height > largest) // stride · height < 2^30 · 2^31
        throw platform::Error(platform::ErrorCode::Limit,
                              QStringLiteral("%1 would be a file larger than the %2 MiB of the largest "
                                             "picture file we read")
                                  .arg(what)
                                  .arg(largest >> 20));
}

// Reads and checks everything before the colour table: the kind of bitmap,
// its size, where its colours and pixels are.
Header readHeader(const ByteReader &bytes)
{
    if (bytes.size() < 2 || bytes.u8(0) != 'B' || bytes.u8(1) != 'M')
        refuse(QStringLiteral("the file is no BMP picture"));
    Header h;
    h.pixelsAt = bytes.u32(10);
    h.infoBytes = bytes.u32(kFileHeaderBytes);
    switch (h.infoBytes) {
    case kCoreHeaderBytes:
    case kInfoHeaderBytes:
    case kV2HeaderBytes:
    case kV3HeaderBytes:
    case 108: // BITMAPV4HEADER
    case 124: // BITMAPV5HEADER
        break;
    default:
        refuse(QStringLiteral("its header of %1 bytes is of no kind we know").arg(h.infoBytes));
    }
    bytes.at(kFileHeaderBytes, h.infoBytes); // the whole header must be there
    if (h.infoBytes == kCoreHeaderBytes)
        readCoreHeader(bytes, h);
    else
        readInfoHeader(bytes, h);
    if (h.width <= 0 || h.height == 0)
        refuse(QStringLiteral("it claims %1 × %2 pixels").arg(h.width).arg(h.height));
    if (h.bits == 16 || h.bits == 32)
        readBitFields(bytes, h);

    const bool masksFollow = h.infoBytes == kInfoHeaderBytes && h.compression == kBitFields;
    h.paletteAt = kFileHeaderBytes + h.infoBytes + (masksFollow ? 12 : 0);
    if (h.pixelsAt < h.paletteAt)
        refuse(QStringLiteral("its pixels are said to start inside its header"));
    sizePalette(h);
    checkLimit(h);
    return h;
}

QList<QRgb> readPalette(const ByteReader &bytes, const Header &h)
{
    QList<QRgb> palette;
    palette.reserve(h.paletteEntries);
    for (qint64 i = 0; i < h.paletteEntries; ++i) {
        const uchar *bgr = bytes.at(h.paletteAt + i * h.paletteEntryBytes, 3);
        palette.append(qRgb(bgr[2], bgr[1], bgr[0]));
    }
    return palette;
}

// A pixel naming an entry beyond the table is damage: showing it black
// would be a guess, and a wrong picture is worse than none.
QRgb paletteColour(const QList<QRgb> &palette, uint index)
{
    if (index >= uint(palette.size()))
        refuse(QStringLiteral("a pixel names colour %1 of a table of %2").arg(index).arg(palette.size()));
    return palette[index];
}

// Converts `count` pixels stored at `src` into premultiplied colours; at
// 1 and 4 bits `src` starts on a byte.
void convertPixels(const uchar *src, QRgb *dst, qint64 count, const Header &h, const QList<QRgb> &palette)
{
    switch (h.bits) {
    case 1:
        for (qint64 x = 0; x < count; ++x)
            dst[x] = paletteColour(palette, (src[x / 8] >> (7 - x % 8)) & 1);
        break;
    case 4:
        for (qint64 x = 0; x < count; ++x)
            dst[x] = paletteColour(palette, x % 2 == 0 ? src[x / 2] >> 4 : src[x / 2] & 0x0F);
        break;
    case 8:
        for (qint64 x = 0; x < count; ++x)
            dst[x] = paletteColour(palette, src[x]);
        break;
    case 16:
        for (qint64 x = 0; x < count; ++x)
            dst[x] = h.fields.colour(qFromLittleEndian<quint16>(src + 2 * x));
        break;
    case 24:
        for (qint64 x = 0; x < count; ++x)
            dst[x] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
        break;
    case 32:
        if (h.compression == kRgb) {
            for (qint64 x = 0; x < count; ++x)
                dst[x] = qRgb(src[4 * x + 2], src[4 * x + 1], src[4 * x]); // the fourth byte is unused
        } else {
            for (qint64 x = 0; x < count; ++x)
                dst[x] = h.fields.colour(qFromLittleEndian<quint32>(src + 4 * x));
        }
        break;
    }
}

void decodeRows(ByteSource &source, const Header &h, const QList<QRgb> &palette, FrameAccumulator &frame)
{
    const qint64 stride = strideOf(h);
    ByteStream stream(source, h.pixelsAt, "BMP");
    std::vector<QRgb> piece(size_t(std::min(kPiecePixels, h.width)));
    for (qint64 row = 0; row < h.height; ++row) {
        const qint64 y = h.topDown ? row : h.height - 1 - row;
        qint64 used = 0; // bytes of this row read
        for (qint64 x = 0; x < h.width; x += kPiecePixels) {
            const qint64 count = std::min(kPiecePixels, h.width - x);
            const qint64 bytes = (count * h.bits + 7) / 8;
            convertPixels(stream.take(bytes), piece.data(), count, h, palette);
            frame.addSpan(y, x, piece.data(), count);
            used += bytes;
        }
        stream.skip(stride - used);
    }
}

// Where a run-length stream writes next; rows count from the bottom, as
// the stream does.
struct RlePen {
    FrameAccumulator &frame;
    qint64 width;
    qint64 height;
    qint64 x = 0;
    qint64 row = 0;

    // Adds the next `count` pixels of the row. Those past its right edge
    // are dropped, as Windows drops them, in an encoded run and in an
    // absolute one alike: ImageMagick, GraphicsMagick and GIMP encode a
    // row's padding too, so that a row of 203 pixels holds runs of 204.
    // The pen stays at the edge. A row above the top row is damage.
    void put(const QRgb *pixels, qint64 count)
    {
        if (row >= height)
            refuse(QStringLiteral("a run of pixels lies above the top row"));
        const qint64 inside = std::min(count, width - x);
        frame.addSpan(height - 1 - row, x, pixels, inside);
        x += inside;
    }
};

// Plays a BI_RLE8 or BI_RLE4 stream into the frame. Pixels the stream
// passes over (by a delta, an early end of line or end of bitmap) keep
// colour 0 of the table, as most viewers show them: the frame's
// background. A stream without its end of bitmap is cut short.
void playRle(ByteSource &source, const Header &h, const QList<QRgb> &palette, FrameAccumulator &frame)
{
    const bool nibbles = h.compression == kRle4;
    ByteStream stream(source, h.pixelsAt, "BMP");
    RlePen pen{frame, h.width, h.height};
    std::array<QRgb, 255> run;
    for (;;) {
        const uchar *op = stream.take(2);
        if (op[0] > 0) { // a run: op[0] pixels of op[1], or of its two nibbles in turn
            const int count = op[0];
            for (int i = 0; i < count; ++i)
                run[size_t(i)] = paletteColour(palette, !nibbles ? op[1] : i % 2 == 0 ? op[1] >> 4 : op[1] & 0x0F);
            pen.put(run.data(), count);
        } else if (op[1] == 0) { // end of line
            pen.x = 0;
            if (++pen.row > h.height)
                refuse(QStringLiteral("its pixels run past the top row"));
        } else if (op[1] == 1) { // end of bitmap
            return;
        } else if (op[1] == 2) { // delta: right and up by the next two bytes
            const uchar *move = stream.take(2);
            pen.x += move[0];
            pen.row += move[1];
            if (pen.x > h.width || pen.row > h.height)
                refuse(QStringLiteral("a jump leaves the picture"));
        } else { // absolute: op[1] pixels stored as they are, padded to 2 bytes
            const int count = op[1];
            const qint64 length = nibbles ? (count + 1) / 2 : count;
            const uchar *src = stream.take(length + length % 2);
            for (int i = 0; i < count; ++i)
                run[size_t(i)] = paletteColour(palette, !nibbles     ? src[i]
                                                        : i % 2 == 0 ? src[i / 2] >> 4
                                                                     : src[i / 2] & 0x0F);
            pen.put(run.data(), count);
        }
    }
}

} // namespace

QSize probeBmp(ByteSource &source)
{
    const Header h = readHeader(ByteReader(source.bytesAt(0, kHeaderRegionBytes), "BMP"));
    return QSize(int(h.width), int(h.height));
}

Picture decodeBmp(ByteSource &source, QSize frameSize)
{
    const QByteArray headerBytes = source.bytesAt(0, kHeaderRegionBytes);
    const ByteReader bytes(headerBytes, "BMP");
    const Header h = readHeader(bytes);
    if (h.pixelsAt > source.size() || (!runLength(h) && source.size() - h.pixelsAt < strideOf(h) * h.height))
        cutShort();
    const QList<QRgb> palette = readPalette(bytes, h);
    const QSize size(int(h.width), int(h.height));
    FrameAccumulator frame(size, frameSize.isEmpty() ? size : frameSize, runLength(h) ? palette[0] : 0);
    if (runLength(h))
        playRle(source, h, palette, frame);
    else
        decodeRows(source, h, palette, frame);
    return {size, frame.frame(!h.fields.transparent)};
}

} // namespace codecs
