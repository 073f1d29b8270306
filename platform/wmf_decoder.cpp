#include "decoders.h"

#include "byte_reader_p.h"
#include "error.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTransform>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

// libwmf's headers define short macros (OPAQUE, TRANSPARENT, ALTERNATE, ...),
// so they come after Qt's.
#include <libwmf/api.h>
#include <libwmf/defs.h>
#include <libwmf/font.h>
#include <libwmf/ipa.h>
#include <libwmf/macro.h>

#include <ft2build.h>
#include FT_OUTLINE_H

// Windows metafiles. Our own pass over the headers and the record list
// refuses files that are cut short or damaged before libwmf sees them, and
// what libwmf would pass over or choke on: records it does not play, a
// bitmap header of absurd size, a header claiming gigabytes for its
// largest record. libwmf then interprets the records and calls our device
// layer below, which paints with QPainter on a transparent canvas. libwmf's
// own gd layer cannot serve: it paints on opaque white, fills no ellipse
// and blends text edges with white.
//
// libwmf works in device units of one point (1/72 inch): a placeable file's
// logical unit is 72/inch points, a plain file's MM_TEXT unit one point.

namespace platform {

namespace {

// The placeable header: key, handle, frame (left, top, right, bottom),
// units per inch, reserved, checksum of the ten words before it.
constexpr quint32 kPlaceableKey = 0x9AC6CDD7;
constexpr qint64 kPlaceableBytes = 22;
constexpr qint64 kPlaceableChecksumAt = 20;

// The header every metafile has, 9 words: type, header size, version,
// file size, object count, largest record, unused.
constexpr qint64 kHeaderBytes = 18;
constexpr quint16 kHeaderWords = 9;
constexpr quint16 kMemoryMetafile = 1;
constexpr quint16 kDiskMetafile = 2;
constexpr quint16 kVersion1 = 0x0100;
constexpr quint16 kVersion3 = 0x0300;
constexpr qint64 kLargestRecordAt = 12; // 32 bits, in words

// A record: its size in words (32 bits, counting these 6 bytes) and its
// function; the list ends with an EOF record of exactly 3 words.
constexpr qint64 kRecordHeaderBytes = 6;
constexpr quint32 kSmallestRecordWords = 3;
constexpr quint32 kEofRecordWords = 3;
constexpr quint16 kEofFunction = 0x0000;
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

constexpr double kPixelsPerInch = 96;
constexpr double kPointsPerInch = 72;

// Mapping modes whose scale comes from the window and viewport extents.
constexpr U16 kIsotropic = 7;
constexpr U16 kAnisotropic = 8;

constexpr int kBytesPerPixel = 4;

[[noreturn]] void refuse(const QString &why)
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("The WMF picture cannot be read: %1").arg(why));
}

[[noreturn]] void tooLarge(const QString &why)
{
    throw Error(ErrorCode::Limit, QStringLiteral("The WMF picture is too large to read: %1").arg(why));
}


// The placeable header's frame, in logical units.
struct Frame {
    qint16 left = 0;
    qint16 top = 0;
    qint16 right = 0;
    qint16 bottom = 0;
    quint16 unitsPerInch = 0;
};

struct Headers {
    std::optional<Frame> frame; // only in a placeable file
    qint64 headerAt = 0;        // where the metafile header starts
};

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

bool unplayed(quint16 function)
{
    return std::find(std::begin(kUnplayedRecords), std::end(kUnplayedRecords), function) !=
           std::end(kUnplayedRecords);
}

// libwmf skips a bitmap header's size, byte by byte, to its colours even
// past the record's end: four billion steps for a damaged size field. So
// the size must be one of a header and lie within the record.
void checkBitmap(const ByteReader &bytes, qint64 recordAt, quint32 words, quint16 function)
{
    const auto carries = [function](const BitmapRecord &candidate) { return candidate.function == function; };
    const auto record = std::find_if(std::begin(kBitmapRecords), std::end(kBitmapRecords), carries);
    if (record == std::end(kBitmapRecords))
        return;
    const qint64 parameterWords = qint64(words) - kSmallestRecordWords;
    if (function == kDibBitBlt && parameterWords == kDibBitBltWithoutBitmap)
        return;
    const qint64 bitmapAt = recordAt + kRecordHeaderBytes + record->bitmapAtWord * 2;
    const qint64 bitmapBytes = (parameterWords - record->bitmapAtWord) * 2;
    if (bitmapBytes < 4)
        refuse(QStringLiteral("a bitmap in it is damaged"));
    const quint32 headerBytes = bytes.u32(bitmapAt);
    if (headerBytes != kCoreHeaderBytes && (headerBytes < kInfoHeaderBytes || headerBytes > bitmapBytes))
        refuse(QStringLiteral("a bitmap in it is damaged"));
}

// Walks the record list to its EOF record and returns the largest record,
// in words. A record that runs past the end, a list without its EOF
// record, a record libwmf would skip and a bitmap whose header is damaged
// are errors, and so is a list longer than kMaxRecords. Bytes after the EOF record are allowed: transfers used to
// pad files to whole blocks.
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

// A size in pixels at 96 dots per inch, rounded, at least 1.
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

// The bytes a decode may still take; shared by libwmf's allocations (through
// the allocator below), our canvas and our working images.
class Budget {
public:
    // `bytes` may be negative: a block that shrinks gives some back.
    bool take(qint64 bytes)
    {
        if (bytes > kMaxDecodeBytes - used_) {
            exceeded_ = true;
            return false;
        }
        used_ += bytes;
        return true;
    }

    void give(qint64 bytes) { used_ -= bytes; }

    // As take(), but a refusal is an Error (Limit).
    void reserve(qint64 bytes, const QString &what)
    {
        if (!take(bytes))
            tooLarge(what);
    }

    bool exceeded() const { return exceeded_; }

private:
    qint64 used_ = 0;
    bool exceeded_ = false;
};

// libwmf's allocator: each block starts with its size so that a free or a
// reallocation gives the right amount back to the budget. A refusal makes
// libwmf stop with wmf_E_InsMem.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t bytes;
};
constexpr std::size_t kBlockHeaderBytes = sizeof(BlockHeader);
constexpr std::size_t kLargestBlock = std::size_t(kMaxDecodeBytes);

void *blockStart(void *memory)
{
    return static_cast<char *>(memory) - kBlockHeaderBytes;
}

void *budgetMalloc(void *context, std::size_t bytes)
{
    auto *budget = static_cast<Budget *>(context);
    if (bytes > kLargestBlock || !budget->take(qint64(bytes + kBlockHeaderBytes)))
        return nullptr;
    void *block = std::malloc(bytes + kBlockHeaderBytes);
    if (!block) {
        budget->give(qint64(bytes + kBlockHeaderBytes));
        return nullptr;
    }
    static_cast<BlockHeader *>(block)->bytes = bytes;
    return static_cast<char *>(block) + kBlockHeaderBytes;
}

void budgetFree(void *context, void *memory)
{
    if (!memory)
        return;
    void *block = blockStart(memory);
    static_cast<Budget *>(context)->give(qint64(static_cast<BlockHeader *>(block)->bytes + kBlockHeaderBytes));
    std::free(block);
}

void *budgetRealloc(void *context, void *memory, std::size_t bytes)
{
    if (!memory)
        return budgetMalloc(context, bytes);
    auto *budget = static_cast<Budget *>(context);
    void *block = blockStart(memory);
    const std::size_t old = static_cast<BlockHeader *>(block)->bytes;
    if (bytes > kLargestBlock || !budget->take(qint64(bytes) - qint64(old)))
        return nullptr;
    void *moved = std::realloc(block, bytes + kBlockHeaderBytes);
    if (!moved) {
        budget->give(qint64(bytes) - qint64(old));
        return nullptr;
    }
    static_cast<BlockHeader *>(moved)->bytes = bytes;
    return static_cast<char *>(moved) + kBlockHeaderBytes;
}

QColor colour(const wmfRGB &rgb)
{
    return QColor(rgb.r, rgb.g, rgb.b);
}

// Windows' ANSI code page differs from Latin-1 in 0x80..0x9F.
char32_t fromWindows1252(uchar byte)
{
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : char32_t(byte);
}

// A ternary raster operation (pattern, source, destination) on one byte
// per channel; `table` is the operation's truth table, the third byte of
// its code: bit (p << 2 | s << 1 | d) is the result for those input bits.
quint8 rasterOp(quint8 table, quint8 pattern, quint8 source, quint8 destination)
{
    quint8 result = 0;
    for (int inputs = 0; inputs < 8; ++inputs) {
        if (!(table & (1 << inputs)))
            continue;
        const quint8 p = inputs & 4 ? pattern : quint8(~pattern);
        const quint8 s = inputs & 2 ? source : quint8(~source);
        const quint8 d = inputs & 1 ? destination : quint8(~destination);
        result |= p & s & d;
    }
    return result;
}

// The truth table of a binary raster operation (SETROP2: R2_BLACK = 1 to
// R2_WHITE = 16) of pen and destination, as a ternary one.
quint8 binaryRopTable(U16 mode)
{
    const int table = (mode - 1) & 0xF; // bit (p << 1 | d)
    quint8 ternary = 0;
    for (int inputs = 0; inputs < 8; ++inputs) {
        const int p = (inputs >> 2) & 1;
        const int d = inputs & 1;
        if (table & (1 << (p << 1 | d)))
            ternary |= quint8(1 << inputs);
    }
    return ternary;
}

constexpr quint8 kCopyPattern = 0xF0; // PATCOPY: the result is the pattern
constexpr quint8 kCopySource = 0xCC;  // SRCCOPY: the result is the source
constexpr quint8 kKeepDestination = 0xAA;

quint8 ropTable(U32 rop)
{
    return quint8(rop >> 16);
}

// Whether a raster operation's result depends on the pen or brush colour.
bool usesPattern(quint8 table)
{
    return (table >> 4) != (table & 0x0F);
}

// A premultiplied pixel as it looks on white paper, where the metafile
// was meant to be played.
QRgb onPaper(QRgb pixel)
{
    const int paper = 255 - qAlpha(pixel);
    return qRgb(qRed(pixel) + paper, qGreen(pixel) + paper, qBlue(pixel) + paper);
}

// The largest difference of two colours in a channel (0..255).
int colourDistance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// How a raster operation leaves a pixel of our transparent canvas. The
// operations were made for paper, so the pixel is taken as it would look
// on white; when the result is that same colour the pixel is left alone,
// so that a mask blitted with AND or a sprite with OR (black around it)
// keeps the canvas transparent around the shape. `coverage` (0..255)
// blends the result in at antialiased edges.
QRgb applyRop(QRgb canvas, quint8 table, QRgb pattern, QRgb source, int coverage)
{
    const QRgb onWhite = onPaper(canvas);
    const QRgb result = qRgb(rasterOp(table, quint8(qRed(pattern)), quint8(qRed(source)), quint8(qRed(onWhite))),
                             rasterOp(table, quint8(qGreen(pattern)), quint8(qGreen(source)), quint8(qGreen(onWhite))),
                             rasterOp(table, quint8(qBlue(pattern)), quint8(qBlue(source)), quint8(qBlue(onWhite))));
    if (result == onWhite)
        return canvas;
    const auto blend = [coverage](int from, int to) { return (from * (255 - coverage) + to * coverage + 127) / 255; };
    return qRgba(blend(qRed(canvas), qRed(result)), blend(qGreen(canvas), qGreen(result)),
                 blend(qBlue(canvas), qBlue(result)), blend(qAlpha(canvas), 255));
}

// A failure inside a callback; the guard turns it into libwmf's error state.
struct DrawingFailed {
    wmf_error_t error;
};

// A length or coordinate libwmf computed; one that is not finite comes
// from a mapping that divides by zero.
double finite(double value)
{
    if (!std::isfinite(value))
        throw DrawingFailed{wmf_E_BadFormat};
    return value;
}

QPointF point(const wmfD_Coord &coord)
{
    return QPointF(finite(coord.x), finite(coord.y));
}

QRectF rect(const wmfD_Coord &topLeft, const wmfD_Coord &bottomRight)
{
    return QRectF(point(topLeft), point(bottomRight)).normalized();
}

// An image whose bytes are charged to the budget while it lives.
class ChargedImage {
public:
    ChargedImage(Budget &budget, QSize size)
        : budget_(budget), bytes_(qint64(size.width()) * size.height() * kBytesPerPixel)
    {
        if (!budget_.take(bytes_))
            throw DrawingFailed{wmf_E_InsMem};
        image = QImage(size, QImage::Format_ARGB32_Premultiplied);
        if (image.isNull()) {
            budget_.give(bytes_);
            throw DrawingFailed{wmf_E_InsMem};
        }
        image.fill(Qt::transparent);
    }
    ~ChargedImage() { budget_.give(bytes_); }
    ChargedImage(const ChargedImage &) = delete;
    ChargedImage &operator=(const ChargedImage &) = delete;

    QImage image;

private:
    Budget &budget_;
    qint64 bytes_;
};

struct Glyph {
    QPainterPath outline; // font units, y up
    qreal advance = 0;    // font units
};

struct TextOutline {
    QPainterPath path; // font units, y up, the first character's origin at 0, 0
    qreal advance = 0; // font units
};

constexpr U8 kSymbolCharset = 2;
// A font height of 0 asks Windows for a default height; we take 12 logical
// units.
constexpr double kDefaultFontHeight = 12;
// Underline and strike-out where a face does not say, in ems.
constexpr qreal kUnderlineAt = -0.1;
constexpr qreal kStrikeOutAt = 0.3;
constexpr qreal kLineThickness = 0.05;

// A flood fill stops at pixels within this distance (per channel, 0..255)
// of its border colour, so that an antialiased border holds it; a surface
// fill takes only pixels of its colour.
constexpr int kBorderTolerance = 128;
constexpr int kSurfaceTolerance = 8;

// The widest pen Qt takes, in pixels.
constexpr qreal kWidestPen = (1 << 15) - 1;

// A clip region of more rectangles than this is taken as their bounding
// box: uniting rectangles one by one costs their count squared.
constexpr unsigned kLargestClipRegion = 4096;

// An embedded bitmap is sampled at up to twice the pixels it covers on our
// canvas in each direction, and smoothed down from there.
constexpr int kBitmapOversampling = 2;

// Our device layer: libwmf calls the functions below while it plays the
// metafile, in its device units (points), and we paint on a transparent
// image through a transform from the render box to the image.
class Canvas {
public:
    Canvas(QSize size, std::optional<Frame> frame, wmfD_Rect scanned, Budget &budget)
        : image_(size, QImage::Format_ARGB32_Premultiplied), frame_(frame), scanned_(scanned), budget_(budget)
    {
        if (image_.isNull())
            tooLarge(QStringLiteral("there is no memory for its canvas"));
        image_.fill(Qt::transparent);
    }

    // Fills libwmf's table of device functions (the WMF_OPT_FUNCTION hook).
    static void install(wmfAPI *api);

    void attach(wmfAPI *api)
    {
        api_ = api;
        api->device_data = this;
    }

    QImage takeImage()
    {
        if (painter_.isActive())
            painter_.end();
        return std::move(image_);
    }

private:
    // Runs a callback's body: nothing may be thrown back into libwmf's C.
    template <typename Body>
    static void guarded(wmfAPI *api, Body &&body) noexcept
    {
        if (api->err != wmf_E_None || !api->device_data)
            return;
        try {
            body(*static_cast<Canvas *>(api->device_data));
        } catch (const DrawingFailed &failure) {
            api->err = failure.error;
        } catch (const std::bad_alloc &) {
            api->err = wmf_E_InsMem;
        } catch (...) {
            api->err = wmf_E_DeviceError;
        }
    }

    void begin();
    bool mapTo(const wmfDC *dc);
    QRectF frameInDevice(const wmfDC *dc) const;
    qreal scale() const { return std::sqrt(std::abs(toImage_.determinant())); }

    QPen pen(const wmfDC *dc) const;
    std::optional<QBrush> brush(const wmfDC *dc);
    QBrush patternBrush(const wmfBrush *brush);
    QBrush inDevicePixels(QBrush brush) const;
    void fill(const wmfDC *dc, const QPainterPath &path);
    void stroke(const wmfDC *dc, const QPainterPath &path);
    void fillAndStroke(const wmfDC *dc, const QPainterPath &path);
    void paintWithRop(U16 mode, const QRectF &bounds, qreal margin, const std::function<void(QPainter &)> &paint);
    void paintThrough(quint8 table, const QRectF &bounds, qreal margin, std::optional<QRgb> pattern,
                      const std::function<void(QPainter &)> &paint);
    QRect deviceBounds(const QRectF &bounds, qreal margin) const;
    void setClip(const wmfPolyRectangle_t *rects);

    QPainterPath arc(const wmfDrawArc_t *draw, bool pie, bool close) const;
    void drawText(const wmfDrawText_t *text);
    void drawTextBackground(const wmfDrawText_t *text);
    TextOutline textOutline(FT_Face face, const wmfFont *font, const char *text);
    const Glyph &glyph(FT_Face face, FT_UInt index);
    void drawBitmap(const wmfBMP_Draw_t *draw);
    void sampleBitmap(const wmfBMP_Draw_t *draw, const QRect &source, QImage &into);
    void paintBitmap(const wmfBMP_Draw_t *draw, const QRectF &target, const QImage &bitmap, bool shrunk);
    void ropDraw(const wmfROP_Draw_t *draw);
    void flood(const wmfFlood_t *flood, bool surface);
    QPainterPath floodArea(QPoint seed, QRgb colour, bool surface) const;

    static void deviceBegin(wmfAPI *api);
    static void deviceEnd(wmfAPI *api);
    static void floodInterior(wmfAPI *api, wmfFlood_t *flood);
    static void floodExterior(wmfAPI *api, wmfFlood_t *flood);
    static void drawPixel(wmfAPI *api, wmfDrawPixel_t *pixel);
    static void drawPie(wmfAPI *api, wmfDrawArc_t *arc);
    static void drawChord(wmfAPI *api, wmfDrawArc_t *arc);
    static void drawArc(wmfAPI *api, wmfDrawArc_t *arc);
    static void drawEllipse(wmfAPI *api, wmfDrawArc_t *arc);
    static void drawLine(wmfAPI *api, wmfDrawLine_t *line);
    static void polyLine(wmfAPI *api, wmfPolyLine_t *line);
    static void drawPolygon(wmfAPI *api, wmfPolyLine_t *line);
    static void drawPolyPolygon(wmfAPI *api, wmfPolyPoly_t *polygons);
    static void drawRectangle(wmfAPI *api, wmfDrawRectangle_t *rectangle);
    static void ropDrawCallback(wmfAPI *api, wmfROP_Draw_t *draw);
    static void bmpDraw(wmfAPI *api, wmfBMP_Draw_t *draw);
    static void bmpRead(wmfAPI *api, wmfBMP_Read_t *read);
    static void bmpFree(wmfAPI *api, wmfBMP *bmp);
    static void drawTextCallback(wmfAPI *api, wmfDrawText_t *text);
    static void regionFrame(wmfAPI *api, wmfPolyRectangle_t *rects);
    static void regionPaint(wmfAPI *api, wmfPolyRectangle_t *rects);
    static void regionClip(wmfAPI *api, wmfPolyRectangle_t *rects);

    wmfAPI *api_ = nullptr;
    QImage image_;
    QPainter painter_;
    std::optional<Frame> frame_;
    wmfD_Rect scanned_;
    Budget &budget_;
    bool mapped_ = false;
    bool blank_ = false; // the render box is empty: nothing can show
    QTransform toImage_;
    std::optional<QRegion> clip_; // in image pixels
    QHash<QPair<quintptr, FT_UInt>, Glyph> glyphs_;
    std::unordered_map<const void *, std::unique_ptr<ChargedImage>> patterns_; // by the bitmap's data
};

void Canvas::install(wmfAPI *api)
{
    auto *table = static_cast<wmfFunctionReference *>(api->function_reference);
    table->device_begin = deviceBegin;
    table->device_end = deviceEnd;
    table->flood_interior = floodInterior;
    table->flood_exterior = floodExterior;
    table->draw_pixel = drawPixel;
    table->draw_pie = drawPie;
    table->draw_chord = drawChord;
    table->draw_arc = drawArc;
    table->draw_ellipse = drawEllipse;
    table->draw_line = drawLine;
    table->poly_line = polyLine;
    table->draw_polygon = drawPolygon;
    table->draw_polypolygon = drawPolyPolygon;
    table->draw_rectangle = drawRectangle;
    table->rop_draw = ropDrawCallback;
    table->bmp_draw = bmpDraw;
    table->bmp_read = bmpRead;
    table->bmp_free = bmpFree;
    table->draw_text = drawTextCallback;
    table->region_frame = regionFrame;
    table->region_paint = regionPaint;
    table->region_clip = regionClip;
    api->device_data = nullptr; // set by attach() once the canvas exists
}

void Canvas::begin()
{
    if (!painter_.begin(&image_))
        throw DrawingFailed{wmf_E_DeviceError};
    painter_.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
}

// The transform is fixed at the first drawing: a placeable file's frame is
// in logical units, and where it lies in libwmf's device space depends on
// the window origin and extent that the first records set. When the frame
// misses everything the metafile draws, our reading of its mapping is wrong
// and we show what it draws instead.
bool Canvas::mapTo(const wmfDC *dc)
{
    if (mapped_)
        return !blank_;
    mapped_ = true;
    QRectF box = QRectF(QPointF(scanned_.TL.x, scanned_.TL.y), QPointF(scanned_.BR.x, scanned_.BR.y)).normalized();
    if (frame_) {
        const QRectF frame = frameInDevice(dc);
        if (frame.isValid() && (box.isEmpty() || frame.intersects(box)))
            box = frame;
    }
    if (!(box.width() > 0 && box.height() > 0 && std::isfinite(box.width()) && std::isfinite(box.height()))) {
        blank_ = true;
        return false;
    }
    const qreal sx = image_.width() / box.width();
    const qreal sy = image_.height() / box.height();
    toImage_ = QTransform(sx, 0, 0, sy, -box.left() * sx, -box.top() * sy);
    painter_.setWorldTransform(toImage_);
    return true;
}

// libwmf maps a logical x to (x - window origin) * pixel width, the pixel
// width taking the window extent's sign in the fixed mapping modes. Its
// viewport origin (SETVIEWPORTORG, rare in files) we leave out: the frame
// missing the drawing then shows the drawing.
QRectF Canvas::frameInDevice(const wmfDC *dc) const
{
    double sx = dc->pixel_width;
    double sy = dc->pixel_height;
    if (dc->map_mode != kIsotropic && dc->map_mode != kAnisotropic) {
        if (dc->Window.width < 0)
            sx = -sx;
        if (dc->Window.height < 0)
            sy = -sy;
    }
    const QPointF corner1((double(frame_->left) - dc->Window.Ox) * sx, (double(frame_->top) - dc->Window.Oy) * sy);
    const QPointF corner2((double(frame_->right) - dc->Window.Ox) * sx, (double(frame_->bottom) - dc->Window.Oy) * sy);
    return QRectF(corner1, corner2).normalized();
}

Qt::PenStyle dashes(const wmfPen *pen)
{
    switch (WMF_PEN_STYLE(pen)) {
    case PS_DASH:
        return Qt::DashLine;
    case PS_DOT:
    case PS_ALTERNATE:
        return Qt::DotLine;
    case PS_DASHDOT:
        return Qt::DashDotLine;
    case PS_DASHDOTDOT:
        return Qt::DashDotDotLine;
    default:
        return Qt::SolidLine;
    }
}

Qt::PenCapStyle ends(const wmfPen *pen)
{
    switch (WMF_PEN_ENDCAP(pen)) {
    case PS_ENDCAP_SQUARE:
        return Qt::SquareCap;
    case PS_ENDCAP_FLAT:
        return Qt::FlatCap;
    default:
        return Qt::RoundCap;
    }
}

Qt::PenJoinStyle joins(const wmfPen *pen)
{
    switch (WMF_PEN_JOIN(pen)) {
    case PS_JOIN_BEVEL:
        return Qt::BevelJoin;
    case PS_JOIN_MITER:
        return Qt::MiterJoin;
    default:
        return Qt::RoundJoin;
    }
}

// Pens are laid out in image pixels: Qt takes no pen wider than kWidestPen
// in whatever units, and a frame of 32767 units at one inch gives points by
// the million. Windows draws every pen at least one device pixel wide.
QPen Canvas::pen(const wmfDC *dc) const
{
    const wmfPen *source = WMF_DC_PEN(dc);
    const qreal pixelsWide = std::abs(finite(WMF_PEN_WIDTH(source))) * scale();
    QPen pen(QBrush(colour(*WMF_PEN_COLOR(source))), std::clamp(pixelsWide, qreal(1), kWidestPen), dashes(source),
             ends(source), joins(source));
    pen.setCosmetic(true);
    return pen;
}

// Hatches and patterns are laid out in device pixels, as Windows does.
QBrush Canvas::inDevicePixels(QBrush brush) const
{
    brush.setTransform(toImage_.inverted());
    return brush;
}

Qt::BrushStyle hatches(U16 hatch)
{
    switch (hatch) {
    case HS_HORIZONTAL:
        return Qt::HorPattern;
    case HS_VERTICAL:
        return Qt::VerPattern;
    case HS_FDIAGONAL:
        return Qt::FDiagPattern;
    case HS_BDIAGONAL:
        return Qt::BDiagPattern;
    case HS_CROSS:
        return Qt::CrossPattern;
    default:
        return Qt::DiagCrossPattern;
    }
}

// The DC's brush; none for a null brush.
std::optional<QBrush> Canvas::brush(const wmfDC *dc)
{
    const wmfBrush *source = WMF_DC_BRUSH(dc);
    const QColor solid = colour(*WMF_BRUSH_COLOR(source));
    switch (WMF_BRUSH_STYLE(source)) {
    case BS_NULL:
        return std::nullopt;
    case BS_HATCHED:
        return inDevicePixels(QBrush(solid, hatches(WMF_BRUSH_HATCH(source))));
    case BS_PATTERN:
    case BS_DIBPATTERN:
    case BS_DIBPATTERNPT:
    case BS_PATTERN8X8:
    case BS_DIBPATTERN8X8:
        if (source->bmp.data)
            return patternBrush(source);
        return QBrush(solid);
    default:
        return QBrush(solid);
    }
}

// A brush's bitmap as an image, made once and kept (on the budget) until
// libwmf frees the bitmap.
QBrush Canvas::patternBrush(const wmfBrush *source)
{
    auto cached = patterns_.find(source->bmp.data);
    if (cached == patterns_.end()) {
        wmfBMP bmp = source->bmp;
        auto pattern = std::make_unique<ChargedImage>(budget_, QSize(bmp.width, bmp.height));
        for (int y = 0; y < bmp.height; ++y) {
            auto *row = reinterpret_cast<QRgb *>(pattern->image.scanLine(y));
            for (int x = 0; x < bmp.width; ++x) {
                wmfRGB rgb;
                // libwmf counts bitmap rows from the bottom.
                if (wmf_ipa_bmp_color(api_, &bmp, &rgb, unsigned(x), unsigned(bmp.height - 1 - y)) < 0)
                    throw DrawingFailed{wmf_E_BadFormat};
                row[x] = qRgb(rgb.r, rgb.g, rgb.b);
            }
        }
        cached = patterns_.emplace(source->bmp.data, std::move(pattern)).first;
    }
    return inDevicePixels(QBrush(cached->second->image));
}

// A hatch's gaps show the background colour in the opaque background mode.
void fillWith(QPainter &painter, const wmfDC *dc, const QPainterPath &path, const QBrush &brush)
{
    if (WMF_BRUSH_STYLE(WMF_DC_BRUSH(dc)) == BS_HATCHED && WMF_DC_OPAQUE(dc))
        painter.fillPath(path, colour(*WMF_DC_BACKGROUND(dc)));
    painter.fillPath(path, brush);
}

// Fills with the DC's brush through its raster operation; an operation
// that ignores the brush (R2_NOT) works without one too.
void Canvas::fill(const wmfDC *dc, const QPainterPath &path)
{
    const std::optional<QBrush> fillBrush = brush(dc);
    const U16 mode = WMF_DC_ROP(dc);
    if (!fillBrush && (mode == R2_COPYPEN || usesPattern(binaryRopTable(mode))))
        return;
    const QBrush used = fillBrush.value_or(QBrush(Qt::black));
    paintWithRop(mode, path.boundingRect(), 1, [&](QPainter &painter) { fillWith(painter, dc, path, used); });
}

void Canvas::stroke(const wmfDC *dc, const QPainterPath &path)
{
    if (WMF_PEN_STYLE(WMF_DC_PEN(dc)) == PS_NULL)
        return;
    const QPen strokePen = pen(dc);
    paintWithRop(WMF_DC_ROP(dc), path.boundingRect(), strokePen.widthF(),
                 [&](QPainter &painter) { painter.strokePath(path, strokePen); });
}

void Canvas::fillAndStroke(const wmfDC *dc, const QPainterPath &path)
{
    fill(dc, path);
    stroke(dc, path);
}

void Canvas::paintWithRop(U16 mode, const QRectF &bounds, qreal margin, const std::function<void(QPainter &)> &paint)
{
    if (mode == R2_NOP)
        return;
    if (mode < R2_BLACK || mode > R2_WHITE || mode == R2_COPYPEN) {
        paint(painter_);
        return;
    }
    paintThrough(binaryRopTable(mode), bounds, margin, std::nullopt, paint);
}

QRect Canvas::deviceBounds(const QRectF &bounds, qreal margin) const
{
    const qreal pad = margin + 1;
    QRect area = toImage_.mapRect(bounds).adjusted(-pad, -pad, pad, pad).toAlignedRect() & image_.rect();
    if (clip_)
        area &= clip_->boundingRect();
    return area;
}

// Paints on a layer of our own and combines it with the canvas through a
// raster operation: `paint` gives the shape and, unless `pattern` is
// given, its colour.
void Canvas::paintThrough(quint8 table, const QRectF &bounds, qreal margin, std::optional<QRgb> pattern,
                          const std::function<void(QPainter &)> &paint)
{
    const QRect area = deviceBounds(bounds, margin);
    if (area.isEmpty())
        return;
    ChargedImage layer(budget_, area.size());
    {
        QPainter painter(&layer.image);
        painter.setRenderHints(painter_.renderHints());
        if (clip_)
            painter.setClipRegion(clip_->translated(-area.topLeft()));
        painter.setWorldTransform(toImage_ * QTransform::fromTranslate(-area.left(), -area.top()));
        paint(painter);
    }
    for (int y = 0; y < area.height(); ++y) {
        const auto *from = reinterpret_cast<const QRgb *>(layer.image.constScanLine(y));
        auto *to = reinterpret_cast<QRgb *>(image_.scanLine(area.top() + y)) + area.left();
        for (int x = 0; x < area.width(); ++x) {
            const int coverage = qAlpha(from[x]);
            if (coverage == 0)
                continue;
            const QRgb source = qUnpremultiply(from[x]);
            to[x] = applyRop(to[x], table, pattern.value_or(source), source, coverage);
        }
    }
}

void Canvas::setClip(const wmfPolyRectangle_t *rects)
{
    if (rects->count == 0) {
        clip_.reset();
        painter_.setClipping(false);
        return;
    }
    QRegion region;
    if (rects->count > kLargestClipRegion) {
        QRectF bounds;
        for (unsigned i = 0; i < rects->count; ++i)
            bounds |= rect(rects->TL[i], rects->BR[i]);
        region = QRegion(toImage_.mapRect(bounds).toAlignedRect());
    } else {
        for (unsigned i = 0; i < rects->count; ++i)
            region += toImage_.mapRect(rect(rects->TL[i], rects->BR[i])).toRect();
    }
    clip_ = region;
    painter_.setWorldTransform(QTransform());
    painter_.setClipRegion(region);
    painter_.setWorldTransform(toImage_);
}

// libwmf gives an arc's ends relative to the centre of its ellipse, and
// the record's end point as `start`, its start point as `end`. Windows
// draws from the start counter-clockwise to the end, a whole ellipse when
// they meet.
QPainterPath Canvas::arc(const wmfDrawArc_t *draw, bool pie, bool close) const
{
    const QRectF box = rect(draw->TL, draw->BR);
    QPainterPath path;
    const qreal a = box.width() / 2;
    const qreal b = box.height() / 2;
    if (!(a > 0 && b > 0))
        return path;
    const auto angle = [a, b](const wmfD_Coord &end) {
        const QPointF at = point(end);
        return qRadiansToDegrees(std::atan2(-at.y() / b, at.x() / a));
    };
    const qreal start = angle(draw->end);
    qreal sweep = angle(draw->start) - start;
    while (sweep <= 0)
        sweep += 360;
    if (pie) {
        path.moveTo(box.center());
        path.arcTo(box, start, sweep);
    } else {
        path.arcMoveTo(box, start);
        path.arcTo(box, start, sweep);
    }
    if (close)
        path.closeSubpath();
    return path;
}

// EXTTEXTOUT's rectangle (with ETO_OPAQUE) and, in the opaque background
// mode, the text's own box get the background colour.
void Canvas::drawTextBackground(const wmfDrawText_t *text)
{
    const QColor background = colour(*WMF_DC_BACKGROUND(text->dc));
    const QRectF cell = rect(text->TL, text->BR);
    if ((text->flags & ETO_OPAQUE) && !cell.isEmpty())
        painter_.fillRect(cell, background);
    if (WMF_DC_OPAQUE(text->dc)) {
        const QPolygonF box{point(text->bbox.TL), point(text->bbox.TR), point(text->bbox.BR), point(text->bbox.BL)};
        if (!box.boundingRect().isEmpty()) {
            QPainterPath path;
            path.addPolygon(box);
            painter_.fillPath(path, background);
        }
    }
}

FT_UInt symbolGlyph(FT_Face face, uchar byte)
{
    const FT_CharMap active = face->charmap;
    FT_UInt index = 0;
    for (int i = 0; i < face->num_charmaps && index == 0; ++i) {
        const FT_CharMap map = face->charmaps[i];
        if (map->encoding == FT_ENCODING_MS_SYMBOL && FT_Set_Charmap(face, map) == 0)
            index = FT_Get_Char_Index(face, 0xF000 | byte); // symbol fonts sit at U+F0xx
        else if (map->encoding == FT_ENCODING_ADOBE_CUSTOM && FT_Set_Charmap(face, map) == 0)
            index = FT_Get_Char_Index(face, byte);
    }
    if (active)
        FT_Set_Charmap(face, active);
    return index;
}

FT_UInt glyphIndex(FT_Face face, uchar byte, bool symbol)
{
    if (symbol) {
        if (const FT_UInt index = symbolGlyph(face, byte))
            return index;
    }
    return FT_Get_Char_Index(face, fromWindows1252(byte));
}

int moveTo(const FT_Vector *to, void *path)
{
    static_cast<QPainterPath *>(path)->moveTo(to->x, to->y);
    return 0;
}

int lineTo(const FT_Vector *to, void *path)
{
    static_cast<QPainterPath *>(path)->lineTo(to->x, to->y);
    return 0;
}

int conicTo(const FT_Vector *control, const FT_Vector *to, void *path)
{
    static_cast<QPainterPath *>(path)->quadTo(control->x, control->y, to->x, to->y);
    return 0;
}

int cubicTo(const FT_Vector *control1, const FT_Vector *control2, const FT_Vector *to, void *path)
{
    static_cast<QPainterPath *>(path)->cubicTo(control1->x, control1->y, control2->x, control2->y, to->x, to->y);
    return 0;
}

// Glyph outlines are loaded unscaled, in font units, so one cache serves
// every size of a face.
const Glyph &Canvas::glyph(FT_Face face, FT_UInt index)
{
    const QPair<quintptr, FT_UInt> key(quintptr(face), index);
    auto found = glyphs_.constFind(key);
    if (found != glyphs_.constEnd())
        return *found;
    Glyph glyph;
    FT_Set_Transform(face, nullptr, nullptr); // libwmf's own measuring may have left one
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE) == 0) {
        glyph.advance = face->glyph->advance.x;
        if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            static const FT_Outline_Funcs kToPath{moveTo, lineTo, conicTo, cubicTo, 0, 0};
            FT_Outline_Decompose(&face->glyph->outline, &kToPath, &glyph.outline);
            glyph.outline.closeSubpath();
        }
    }
    return *glyphs_.insert(key, glyph);
}

TextOutline Canvas::textOutline(FT_Face face, const wmfFont *font, const char *text)
{
    TextOutline outline;
    const bool symbol = WMF_FONT_CHARSET(font) == kSymbolCharset;
    const bool kerning = FT_HAS_KERNING(face);
    FT_UInt previous = 0;
    for (const char *at = text; *at; ++at) {
        const FT_UInt index = glyphIndex(face, uchar(*at), symbol);
        FT_Vector delta{0, 0};
        if (kerning && previous && index && FT_Get_Kerning(face, previous, index, FT_KERNING_UNSCALED, &delta) == 0)
            outline.advance += delta.x;
        const Glyph &shape = glyph(face, index);
        outline.path.addPath(shape.outline.translated(outline.advance, 0));
        outline.advance += shape.advance;
        previous = index;
    }
    return outline;
}

// libwmf has laid the text out: `pt` is the first character's origin on the
// baseline, the font height an em in device units and the ratio its width
// to its height. We fill the glyphs' outlines, so text is antialiased,
// rotated and stretched like the rest of the picture.
void Canvas::drawText(const wmfDrawText_t *text)
{
    const wmfFont *font = WMF_DC_FONT(text->dc);
    const FT_Face face = font ? WMF_FONT_FTFACE(font) : nullptr;
    if (!face || face->units_per_EM == 0)
        throw DrawingFailed{wmf_E_DeviceError}; // no outline font to draw the text with
    drawTextBackground(text);
    if (!text->str || !*text->str)
        return;
    const double height = finite(text->font_height) > 0 ? text->font_height
                                                        : kDefaultFontHeight * std::abs(finite(text->dc->pixel_height));
    const double ratio = std::isfinite(text->font_ratio) && text->font_ratio > 0 ? text->font_ratio : 1;
    const qreal em = face->units_per_EM;
    TextOutline outline = textOutline(face, font, text->str);
    if (WMF_TEXT_UNDERLINE(font)) {
        const qreal at = face->underline_position ? face->underline_position : kUnderlineAt * em;
        const qreal thickness = face->underline_thickness ? face->underline_thickness : kLineThickness * em;
        outline.path.addRect(QRectF(0, at - thickness / 2, outline.advance, thickness));
    }
    if (WMF_TEXT_STRIKEOUT(font))
        outline.path.addRect(QRectF(0, kStrikeOutAt * em, outline.advance, kLineThickness * em));
    const qreal perUnit = height / em;
    const QTransform place = QTransform::fromScale(perUnit * ratio, -perUnit) *
                             QTransform().rotate(-WMF_FONT_ESCAPEMENT(font) / 10.0) *
                             QTransform::fromTranslate(point(text->pt).x(), point(text->pt).y());
    painter_.save();
    const QRectF cell = rect(text->TL, text->BR);
    if ((text->flags & ETO_CLIPPED) && !cell.isEmpty())
        painter_.setClipRect(cell, Qt::IntersectClip);
    painter_.fillPath(place.map(outline.path), colour(*WMF_DC_TEXTCOLOR(text->dc)));
    painter_.restore();
}

// Samples `source` (columns and rows of the bitmap's crop, rows counted
// from the top) into `into`, each sample at the centre of its share.
// libwmf counts bitmap rows from the bottom, and the crop's y from there.
void Canvas::sampleBitmap(const wmfBMP_Draw_t *draw, const QRect &source, QImage &into)
{
    wmfBMP bmp = draw->bmp;
    const qint64 columns = into.width();
    const qint64 rows = into.height();
    for (qint64 row = 0; row < rows; ++row) {
        const qint64 fromTop = source.top() + (row * 2 + 1) * source.height() / (rows * 2);
        const unsigned y = draw->crop.y + unsigned(draw->crop.h - 1 - fromTop);
        auto *line = reinterpret_cast<QRgb *>(into.scanLine(int(row)));
        for (qint64 column = 0; column < columns; ++column) {
            const qint64 fromLeft = source.left() + (column * 2 + 1) * source.width() / (columns * 2);
            const unsigned x = draw->crop.x + unsigned(fromLeft);
            wmfRGB rgb;
            // The opacity libwmf returns comes from the fourth byte of a
            // 32-bit pixel, which Windows ignores: every pixel is opaque.
            if (wmf_ipa_bmp_color(api_, &bmp, &rgb, x, y) < 0)
                throw DrawingFailed{wmf_E_BadFormat};
            line[column] = qRgb(rgb.r, rgb.g, rgb.b);
        }
    }
}

// Only the part of the bitmap that shows is sampled, in whole bitmap
// pixels, at up to kBitmapOversampling samples per image pixel: a bitmap
// stretched far beyond the canvas costs no more than the canvas.
void Canvas::drawBitmap(const wmfBMP_Draw_t *draw)
{
    const QSize crop(draw->crop.w, draw->crop.h);
    const QRectF target(point(draw->pt),
                        QSizeF(crop.width() * finite(draw->pixel_width), crop.height() * finite(draw->pixel_height)));
    const QRect visible = deviceBounds(target, 0);
    const QRectF onImage = toImage_.mapRect(target);
    if (visible.isEmpty() || crop.isEmpty() || onImage.isEmpty())
        return;
    const auto first = [](qreal from, qreal offset, qreal length, int pixels) {
        return std::clamp(int(std::floor((from - offset) / length * pixels)), 0, pixels - 1);
    };
    const auto last = [](qreal to, qreal offset, qreal length, int pixels) {
        return std::clamp(int(std::ceil((to - offset) / length * pixels)), 1, pixels);
    };
    const int left = first(visible.left(), onImage.left(), onImage.width(), crop.width());
    const int top = first(visible.top(), onImage.top(), onImage.height(), crop.height());
    const int right = std::max(left + 1, last(visible.right() + 1, onImage.left(), onImage.width(), crop.width()));
    const int bottom = std::max(top + 1, last(visible.bottom() + 1, onImage.top(), onImage.height(), crop.height()));
    const QRect source(QPoint(left, top), QPoint(right - 1, bottom - 1));
    const QSize sampled(std::min(source.width(), kBitmapOversampling * visible.width()),
                        std::min(source.height(), kBitmapOversampling * visible.height()));
    ChargedImage bitmap(budget_, sampled);
    sampleBitmap(draw, source, bitmap.image);
    const QRectF part(target.left() + target.width() * left / crop.width(),
                      target.top() + target.height() * top / crop.height(),
                      target.width() * source.width() / crop.width(),
                      target.height() * source.height() / crop.height());
    const QRectF partOnImage = toImage_.mapRect(part);
    paintBitmap(draw, part, bitmap.image,
                partOnImage.width() < source.width() || partOnImage.height() < source.height());
}

// Windows stretches a bitmap up by repeating its pixels; shrunk, it is
// smoothed so that a photograph keeps its look in a small picture.
void Canvas::paintBitmap(const wmfBMP_Draw_t *draw, const QRectF &target, const QImage &bitmap, bool shrunk)
{
    const quint8 table = ropTable(draw->type);
    if (table == kKeepDestination)
        return;
    const auto paint = [&](QPainter &painter) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, shrunk);
        painter.drawImage(target, bitmap);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    };
    if (table == kCopySource) {
        paint(painter_);
        return;
    }
    const QRgb pattern = colour(*WMF_BRUSH_COLOR(WMF_DC_BRUSH(draw->dc))).rgb();
    paintThrough(table, target, 0, pattern, paint);
}

// PATBLT, and a DIBBITBLT without a bitmap.
void Canvas::ropDraw(const wmfROP_Draw_t *draw)
{
    const QRectF area = rect(draw->TL, draw->BR);
    const quint8 table = ropTable(draw->ROP);
    if (table == kKeepDestination)
        return;
    const std::optional<QBrush> patternFill = brush(draw->dc);
    if (table == kCopyPattern) {
        if (patternFill) {
            QPainterPath path;
            path.addRect(area);
            fillWith(painter_, draw->dc, path, *patternFill);
        }
        return;
    }
    if (usesPattern(table) && !patternFill)
        return;
    const QRgb pattern = colour(*WMF_BRUSH_COLOR(WMF_DC_BRUSH(draw->dc))).rgb();
    paintThrough(table, area, 0, pattern, [&](QPainter &painter) { painter.fillRect(area, Qt::black); });
}

// The area a flood fill from `seed` reaches, in image pixels, as runs of
// pixels row by row. Each row's runs are found once and the rows next to
// a run are searched for runs of their own; the stack holds run starts as
// pixel indices, at most two for each pixel.
QPainterPath Canvas::floodArea(QPoint seed, QRgb colour, bool surface) const
{
    const int width = image_.width();
    const int height = image_.height();
    const auto matches = [&](int x, int y) {
        const int apart = colourDistance(onPaper(reinterpret_cast<const QRgb *>(image_.constScanLine(y))[x]), colour);
        return surface ? apart <= kSurfaceTolerance : apart > kBorderTolerance;
    };
    std::vector<bool> reached(std::size_t(width) * std::size_t(height), false);
    const auto index = [width](int x, int y) { return std::size_t(y) * std::size_t(width) + std::size_t(x); };
    QPainterPath area;
    std::vector<quint32> pending{quint32(index(seed.x(), seed.y()))};
    while (!pending.empty()) {
        const int y = int(pending.back() / quint32(width));
        const int x = int(pending.back() % quint32(width));
        pending.pop_back();
        if (reached[index(x, y)] || !matches(x, y))
            continue;
        int left = x;
        int right = x;
        while (left > 0 && !reached[index(left - 1, y)] && matches(left - 1, y))
            --left;
        while (right < width - 1 && !reached[index(right + 1, y)] && matches(right + 1, y))
            ++right;
        for (int at = left; at <= right; ++at)
            reached[index(at, y)] = true;
        area.addRect(QRectF(left, y, right - left + 1, 1));
        for (const int next : {y - 1, y + 1}) {
            if (next < 0 || next >= height)
                continue;
            bool inRun = false;
            for (int at = left; at <= right; ++at) {
                const bool open = !reached[index(at, next)] && matches(at, next);
                if (open && !inRun)
                    pending.push_back(quint32(index(at, next)));
                inRun = open;
            }
        }
    }
    return area;
}

// FLOODFILL fills up to a border colour, EXTFLOODFILL's surface mode the
// area of one colour, both with the DC's brush.
void Canvas::flood(const wmfFlood_t *flood, bool surface)
{
    const QPoint seed = toImage_.map(point(flood->pt)).toPoint();
    if (!image_.rect().contains(seed) || (clip_ && !clip_->contains(seed)))
        return;
    const qint64 reachedBytes = qint64(image_.width()) * image_.height() / 8;
    if (!budget_.take(reachedBytes))
        throw DrawingFailed{wmf_E_InsMem};
    QPainterPath area;
    try {
        area = floodArea(seed, colour(flood->color).rgb(), surface);
    } catch (...) {
        budget_.give(reachedBytes);
        throw;
    }
    budget_.give(reachedBytes);
    area.setFillRule(Qt::WindingFill);
    fill(flood->dc, toImage_.inverted().map(area));
}

void Canvas::deviceBegin(wmfAPI *api)
{
    guarded(api, [](Canvas &canvas) { canvas.begin(); });
}

void Canvas::deviceEnd(wmfAPI *api)
{
    guarded(api, [](Canvas &canvas) { canvas.painter_.end(); });
}

void Canvas::floodInterior(wmfAPI *api, wmfFlood_t *flood)
{
    guarded(api, [flood](Canvas &canvas) {
        if (canvas.mapTo(flood->dc))
            canvas.flood(flood, false);
    });
}

void Canvas::floodExterior(wmfAPI *api, wmfFlood_t *flood)
{
    guarded(api, [flood](Canvas &canvas) {
        if (canvas.mapTo(flood->dc))
            canvas.flood(flood, flood->type == FLOODFILLSURFACE);
    });
}

void Canvas::drawPixel(wmfAPI *api, wmfDrawPixel_t *pixel)
{
    guarded(api, [pixel](Canvas &canvas) {
        if (canvas.mapTo(pixel->dc))
            canvas.painter_.fillRect(
                QRectF(point(pixel->pt), QSizeF(finite(pixel->pixel_width), finite(pixel->pixel_height))),
                colour(pixel->color));
    });
}

void Canvas::drawPie(wmfAPI *api, wmfDrawArc_t *arc)
{
    guarded(api, [arc](Canvas &canvas) {
        if (canvas.mapTo(arc->dc))
            canvas.fillAndStroke(arc->dc, canvas.arc(arc, true, true));
    });
}

void Canvas::drawChord(wmfAPI *api, wmfDrawArc_t *arc)
{
    guarded(api, [arc](Canvas &canvas) {
        if (canvas.mapTo(arc->dc))
            canvas.fillAndStroke(arc->dc, canvas.arc(arc, false, true));
    });
}

void Canvas::drawArc(wmfAPI *api, wmfDrawArc_t *arc)
{
    guarded(api, [arc](Canvas &canvas) {
        if (canvas.mapTo(arc->dc))
            canvas.stroke(arc->dc, canvas.arc(arc, false, false));
    });
}

void Canvas::drawEllipse(wmfAPI *api, wmfDrawArc_t *arc)
{
    guarded(api, [arc](Canvas &canvas) {
        if (!canvas.mapTo(arc->dc))
            return;
        QPainterPath path;
        path.addEllipse(rect(arc->TL, arc->BR));
        canvas.fillAndStroke(arc->dc, path);
    });
}

void Canvas::drawLine(wmfAPI *api, wmfDrawLine_t *line)
{
    guarded(api, [line](Canvas &canvas) {
        if (!canvas.mapTo(line->dc))
            return;
        QPainterPath path(point(line->from));
        path.lineTo(point(line->to));
        canvas.stroke(line->dc, path);
    });
}

QPolygonF polygon(const wmfD_Coord *points, U16 count)
{
    QPolygonF corners;
    corners.reserve(count);
    for (U16 i = 0; i < count; ++i)
        corners << point(points[i]);
    return corners;
}

Qt::FillRule fillRule(const wmfDC *dc)
{
    return WMF_DC_POLYFILL(dc) == WINDING ? Qt::WindingFill : Qt::OddEvenFill;
}

void Canvas::polyLine(wmfAPI *api, wmfPolyLine_t *line)
{
    guarded(api, [line](Canvas &canvas) {
        if (!canvas.mapTo(line->dc) || line->count < 2 || !line->pt)
            return;
        QPainterPath path;
        path.addPolygon(polygon(line->pt, line->count));
        canvas.stroke(line->dc, path);
    });
}

void Canvas::drawPolygon(wmfAPI *api, wmfPolyLine_t *line)
{
    guarded(api, [line](Canvas &canvas) {
        if (!canvas.mapTo(line->dc) || line->count < 2 || !line->pt)
            return;
        QPainterPath path;
        path.setFillRule(fillRule(line->dc));
        path.addPolygon(polygon(line->pt, line->count));
        path.closeSubpath();
        canvas.fillAndStroke(line->dc, path);
    });
}

void Canvas::drawPolyPolygon(wmfAPI *api, wmfPolyPoly_t *polygons)
{
    guarded(api, [polygons](Canvas &canvas) {
        if (!canvas.mapTo(polygons->dc) || !polygons->pt || !polygons->count)
            return;
        QPainterPath path;
        path.setFillRule(fillRule(polygons->dc));
        for (U16 i = 0; i < polygons->npoly; ++i) {
            if (!polygons->pt[i] || polygons->count[i] < 2)
                continue;
            path.addPolygon(polygon(polygons->pt[i], polygons->count[i]));
            path.closeSubpath();
        }
        canvas.fillAndStroke(polygons->dc, path);
    });
}

void Canvas::drawRectangle(wmfAPI *api, wmfDrawRectangle_t *rectangle)
{
    guarded(api, [rectangle](Canvas &canvas) {
        if (!canvas.mapTo(rectangle->dc))
            return;
        const QRectF box = rect(rectangle->TL, rectangle->BR);
        QPainterPath path;
        // width and height are the axes of the rounded corners' ellipses.
        if (finite(rectangle->width) > 0 && finite(rectangle->height) > 0)
            path.addRoundedRect(box, rectangle->width / 2, rectangle->height / 2);
        else
            path.addRect(box);
        canvas.fillAndStroke(rectangle->dc, path);
    });
}

void Canvas::ropDrawCallback(wmfAPI *api, wmfROP_Draw_t *draw)
{
    guarded(api, [draw](Canvas &canvas) {
        if (canvas.mapTo(draw->dc))
            canvas.ropDraw(draw);
    });
}

void Canvas::bmpDraw(wmfAPI *api, wmfBMP_Draw_t *draw)
{
    guarded(api, [draw](Canvas &canvas) {
        if (canvas.mapTo(draw->dc) && draw->bmp.data)
            canvas.drawBitmap(draw);
    });
}

// libwmf drops a bitmap it cannot read (with WMF_OPT_IGNORE_NONFATAL, which
// other records need); a picture without one of its bitmaps is an error.
void Canvas::bmpRead(wmfAPI *api, wmfBMP_Read_t *read)
{
    wmf_ipa_bmp_read(api, read);
    if (api->err == wmf_E_None && !read->bmp.data)
        api->err = wmf_E_BadFormat;
}

void Canvas::bmpFree(wmfAPI *api, wmfBMP *bmp)
{
    if (auto *canvas = static_cast<Canvas *>(api->device_data))
        canvas->patterns_.erase(bmp->data);
    wmf_ipa_bmp_free(api, bmp);
}

void Canvas::drawTextCallback(wmfAPI *api, wmfDrawText_t *text)
{
    guarded(api, [text](Canvas &canvas) {
        if (canvas.mapTo(text->dc))
            canvas.drawText(text);
    });
}

// A region's frame, `width` by `height` device units outside each of its
// rectangles, in the brush libwmf has selected for it.
void Canvas::regionFrame(wmfAPI *api, wmfPolyRectangle_t *rects)
{
    guarded(api, [rects](Canvas &canvas) {
        if (!canvas.mapTo(rects->dc))
            return;
        const qreal width = finite(rects->width);
        const qreal height = finite(rects->height);
        QPainterPath frame;
        frame.setFillRule(Qt::OddEvenFill);
        for (unsigned i = 0; i < rects->count; ++i) {
            const QRectF inner = rect(rects->TL[i], rects->BR[i]);
            frame.addRect(inner.adjusted(-width, -height, width, height));
            frame.addRect(inner);
        }
        canvas.fill(rects->dc, frame);
    });
}

void Canvas::regionPaint(wmfAPI *api, wmfPolyRectangle_t *rects)
{
    guarded(api, [rects](Canvas &canvas) {
        if (!canvas.mapTo(rects->dc))
            return;
        QPainterPath region;
        region.setFillRule(Qt::WindingFill);
        for (unsigned i = 0; i < rects->count; ++i)
            region.addRect(rect(rects->TL[i], rects->BR[i]));
        canvas.fill(rects->dc, region);
    });
}

void Canvas::regionClip(wmfAPI *api, wmfPolyRectangle_t *rects)
{
    guarded(api, [rects](Canvas &canvas) {
        if (canvas.mapTo(rects->dc))
            canvas.setClip(rects);
    });
}

QString describe(wmf_error_t error)
{
    switch (error) {
    case wmf_E_InsMem:
        return QStringLiteral("there is not enough memory to draw it");
    case wmf_E_EOF:
        return QStringLiteral("the file is cut short");
    case wmf_E_DeviceError:
        return QStringLiteral("a part of it cannot be drawn");
    default:
        return QStringLiteral("its records are damaged");
    }
}

// One libwmf instance reading one metafile from a copy of its bytes.
class Session {
public:
    Session(QByteArrayView data, const Headers &headers, quint32 largestRecord)
    {
        budget_.reserve(data.size(), QStringLiteral("the file is larger than a picture may be"));
        bytes_ = QByteArray(data.data(), data.size());
        // libwmf sizes its record buffer from the header's largest record;
        // the true one (our walk found it) neither costs gigabytes for a
        // wrong header nor refuses intact records.
        qToLittleEndian(largestRecord, bytes_.data() + headers.headerAt + kLargestRecordAt);
        create();
        if (wmf_mem_open(api_.get(), reinterpret_cast<unsigned char *>(bytes_.data()), long(bytes_.size())) !=
            wmf_E_None)
            fail();
    }

    wmfD_Rect scan()
    {
        wmfD_Rect box{};
        if (wmf_scan(api_.get(), 0, &box) != wmf_E_None)
            fail();
        return box;
    }

    void play(Canvas &canvas)
    {
        canvas.attach(api_.get());
        wmfD_Rect box{};
        const wmf_error_t error = wmf_play(api_.get(), 0, &box);
        api_->device_data = nullptr;
        if (error != wmf_E_None)
            fail();
    }

    Budget &budget() { return budget_; }

private:
    // IGNORE_NONFATAL lets libwmf pass over what real files do that it
    // did not expect (a clip region selected that is no region); what it
    // would then drop silently (a bitmap it cannot read) our device layer
    // makes an error again.
    static constexpr unsigned long kFlags =
        WMF_OPT_FUNCTION | WMF_OPT_ALLOC | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;

    void create()
    {
        wmfAPI_Options options{};
        options.context = &budget_;
        options.malloc = budgetMalloc;
        options.realloc = budgetRealloc;
        options.free = budgetFree;
        options.function = Canvas::install;
        wmfAPI *api = nullptr;
        if (wmf_api_create(&api, kFlags, &options) != wmf_E_None) { // libwmf has freed what it made
            if (budget_.exceeded())
                tooLarge(QStringLiteral("it needs more memory than a picture may take"));
            refuse(QStringLiteral("the metafile reader cannot start (are its fonts installed?)"));
        }
        api_.reset(api);
    }

    [[noreturn]] void fail() const
    {
        if (budget_.exceeded())
            tooLarge(QStringLiteral("it needs more memory than a picture may take"));
        refuse(describe(api_->err));
    }

    struct Destroy {
        void operator()(wmfAPI *api) const { wmf_api_destroy(api); }
    };

    // In this order: libwmf reads `bytes_` and frees its memory through
    // `budget_` until it is destroyed.
    Budget budget_;
    QByteArray bytes_;
    std::unique_ptr<wmfAPI, Destroy> api_;
};

// A plain metafile's size: what libwmf's scan found it draws, in points.
QSize scannedSize(const wmfD_Rect &box)
{
    const double width = double(box.BR.x) - box.TL.x;
    const double height = double(box.BR.y) - box.TL.y;
    if (!(width > 0 && height > 0 && std::isfinite(width) && std::isfinite(height)))
        refuse(QStringLiteral("it draws nothing, so it has no size"));
    constexpr double kLargestSide = std::numeric_limits<int>::max();
    const double columns = width / kPointsPerInch * kPixelsPerInch;
    const double rows = height / kPointsPerInch * kPixelsPerInch;
    if (columns > kLargestSide || rows > kLargestSide)
        tooLarge(QStringLiteral("its frame is larger than any picture"));
    return QSize(pixels(width / kPointsPerInch), pixels(height / kPointsPerInch));
}

QSize renderSize(QSize minimum, QSize size)
{
    return minimum.isEmpty() ? size : minimum;
}

qint64 canvasBytes(QSize size)
{
    return qint64(size.width()) * size.height() * kBytesPerPixel;
}

void checkCanvas(QSize size)
{
    if (canvasBytes(size) > kMaxDecodeBytes)
        tooLarge(QStringLiteral("%1 × %2 pixels need more memory than a picture may take")
                     .arg(size.width())
                     .arg(size.height()));
}

} // namespace

QSize probeWmf(QByteArrayView data)
{
    const Headers headers = readHeaders(data);
    if (headers.frame)
        return frameSize(*headers.frame);
    // A plain metafile's size is what it draws: libwmf must play it through.
    const quint32 largest = walkRecords(ByteReader(data, "WMF"), headers.headerAt + kHeaderBytes);
    Session session(data, headers, largest);
    return scannedSize(session.scan());
}

DecodedPicture decodeWmf(QByteArrayView data, QSize minimum)
{
    const Headers headers = readHeaders(data);
    const quint32 largest = walkRecords(ByteReader(data, "WMF"), headers.headerAt + kHeaderBytes);
    std::optional<QSize> size;
    if (headers.frame) {
        size = frameSize(*headers.frame);
        checkCanvas(renderSize(minimum, *size)); // before libwmf spends anything
    }
    Session session(data, headers, largest);
    const wmfD_Rect scanned = session.scan();
    if (!size)
        size = scannedSize(scanned);
    const QSize target = renderSize(minimum, *size);
    checkCanvas(target);
    session.budget().reserve(canvasBytes(target),
                             QStringLiteral("its canvas and its records need more memory than a picture may take"));
    Canvas canvas(target, headers.frame, scanned, session.budget());
    session.play(canvas);
    return {*size, canvas.takeImage()};
}

} // namespace platform
