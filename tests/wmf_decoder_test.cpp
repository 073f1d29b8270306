/*
 * Builds small metafiles in memory with WmfWriter and checks what codecs::probeWmf and
 * codecs::decodeWmf make of them: a size, pixels or an error code. Most pictures start from
 * drawing(); a test then adds its records and calls finish() for the bytes to decode. A default
 * QSize asks for the picture's own size, while kThumbnail asks for a small render whose pixels can
 * be sampled at fixed places. Placement, frame sizes and damage are tables of rows, with one test
 * body for each table. Where the platform's own metafile player behaves differently, the
 * expectation sits under _WIN32.
 */
#include "codecs/decoders.h"
#include "platform/error.h"
#include "support/errors.h"
#include "support/in_memory.h"
#include "support/near_colour.h"
#include "support/wmf_writer.h"

#include <QImage>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>

using codecs::Picture;
using colours::Alpha;
using colours::meanColour;
using colours::Rounding;
using platform::Error;
using platform::ErrorCode;

namespace {

// Red and blue lie 160 apart, so a decode that swapped the two channels would miss the tolerance
// of 3 used below.
const QColor kBrushColour(200, 40, 40);
// Square on purpose or not, it does not keep a 400 × 300 frame's shape: the render is stretched to
// 98 × 98, about 4.08 units to a pixel across and 3.06 down.
const QSize kThumbnail(98, 98);

// A placeable picture of width × height logical units at 96 to the inch
// (one unit, one pixel), its window set to the frame, drawing in
// kBrushColour without outlines.
WmfWriter drawing(qint16 width = 400, qint16 height = 300)
{
    // Objects must be created before they are selected: pen() and brush() return what select()
    // takes. The null pen matters to the colour checks, as a black outline would pull the means
    // away from the brush. The writer is returned unfinished, so that callers can add records or
    // change the frame.
    WmfWriter writer;
    writer.frame(0, 0, width, height).windowOrg(0, 0).windowExt(width, height);
    writer.select(writer.pen(Qt::black, 1, WmfWriter::kPenNull));
    writer.select(writer.brush(kBrushColour));
    return writer;
}

// An empty optional never equals an ErrorCode, so the comparisons below need an error to have been
// reported, and not just any failure but the right code.
std::optional<ErrorCode> decodeError(const QByteArray &data, QSize minimum = QSize())
{
    return errorOf([&] { codecs::decodeWmf(data, minimum); });
}

std::optional<ErrorCode> probeError(const QByteArray &data)
{
    return errorOf([&] { codecs::probeWmf(data); });
}

// Needs an alpha of exactly 0: a faint, half-covered edge pixel already counts as painted.
bool transparentAt(const QImage &image, int x, int y)
{
    return qAlpha(image.pixel(x, y)) == 0;
}

// Counts each pixel with any alpha at all, smoothed edges included. The area must lie inside the
// image, since pixel() has no valid answer outside it.
int opaquePixels(const QImage &image, const QRect &area)
{
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=: QRect(10, 10,
    // 200, 60) runs over y 10 to 69 and x 10 to 209, 12000 pixels.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += qAlpha(image.pixel(x, y)) != 0;
    return count;
}

TEST(WmfDecoder, FilledFrameHasTheBrushColour)
{
    WmfWriter writer = drawing();
    writer.rectangle(0, 0, 400, 300);
    const Picture picture = codecs::decodeWmf(writer.finish(), QSize());
    EXPECT_EQ(picture.size, QSize(400, 300));
    EXPECT_EQ(picture.image.format(), QImage::Format_ARGB32_Premultiplied);
#ifdef _WIN32
    // GDI fills a rectangle drawn without a pen one pixel short of its
    // right and bottom edges, as every Windows program shows it.
    const QColor mean = meanColour(picture.image.copy(0, 0, 399, 299), Rounding::Down);
#else
    // Here the mean takes in the right and bottom edges too.
    const QColor mean = meanColour(picture.image, Rounding::Down);
#endif
    EXPECT_TRUE(nearColour(mean.rgba(), kBrushColour.rgba(), 3, Alpha::Opaque));
}

TEST(WmfDecoder, EllipseLeavesTheCornersTransparent)
{
    WmfWriter writer = drawing();
    // The centre is (200, 150) and the radii are 100 and 75. The point (105, 80) lies 95 and 70
    // from the centre, and 0.95² + 0.93² is about 1.77, more than 1, so it is in the box but
    // outside the curve.
    writer.ellipse(100, 75, 300, 225);
    const QImage image = codecs::decodeWmf(writer.finish(), QSize()).image;
    EXPECT_TRUE(nearColour(image.pixel(200, 150), kBrushColour.rgba(), 3, Alpha::Opaque));
    // Inside the ellipse's box but outside the ellipse, and the frame's corners.
    EXPECT_TRUE(transparentAt(image, 105, 80));
    EXPECT_TRUE(transparentAt(image, 0, 0));
    EXPECT_TRUE(transparentAt(image, 399, 0));
    EXPECT_TRUE(transparentAt(image, 0, 299));
    EXPECT_TRUE(transparentAt(image, 399, 299));
}

// The frame decides what the picture shows, not the extent of what it
// draws: a shape in the frame's top left quarter stays there.
struct PlacementRow {
    // Ends up as the last part of the test's name, so it must be unique and without spaces. The
    // Windows skip below also compares it, so renaming a row there means changing both.
    const char *name;
    qint16 frameLeft, frameTop;       // the frame is 400 × 300 units from here
    qint16 originX, originY;          // SETWINDOWORG
    // A negative height makes logical y grow upwards.
    qint16 extentWidth, extentHeight; // SETWINDOWEXT
    // With an upward axis the top edge has the largest y, hence (0, 300) in that row.
    QPoint quarterTopLeft;            // the quarter's corner, in logical units
};

class Placement : public testing::TestWithParam<PlacementRow> {};

// The shape is 200 × 150 units of a 400 × 300 frame, so in the 98 × 98 render it ends at 200 / 400
// × 98 = 49 on both axes. Samples at 20 and 75 stay well away from that edge, whatever the
// rounding or smoothing.
TEST_P(Placement, KeepsAShapeInItsQuarterOfTheFrame)
{
    const PlacementRow &row = GetParam();
#ifdef _WIN32
    // This is the row whose window origin, 0, 0, disagrees with its frame, which starts at 1000,
    // 2000.
    if (std::string(row.name) == "NoWindowOrigin")
        GTEST_SKIP() << "GDI lets the file's own window origin override the frame's, as every Windows program shows "
                        "it: the shape lies outside the frame";
#endif
    // drawing() would set a window equal to the frame, while these rows need the two to differ, so
    // the setup is written out.
    WmfWriter writer;
    writer.frame(row.frameLeft, row.frameTop, qint16(row.frameLeft + 400), qint16(row.frameTop + 300))
        .windowOrg(row.originX, row.originY)
        .windowExt(row.extentWidth, row.extentHeight);
    writer.select(writer.pen(Qt::black, 1, WmfWriter::kPenNull));
    writer.select(writer.brush(kBrushColour));
    // Going down the page means a falling y when the extent is negative: in UpwardYAxis the
    // rectangle runs from y 300 to 150, and (150 - 300) / -300 is half the height, as in the other
    // rows.
    const int down = row.extentHeight < 0 ? -1 : 1;
    writer.rectangle(qint16(row.quarterTopLeft.x()), qint16(row.quarterTopLeft.y()),
                     qint16(row.quarterTopLeft.x() + 200), qint16(row.quarterTopLeft.y() + 150 * down));
    const QImage image = codecs::decodeWmf(writer.finish(), kThumbnail).image;
    EXPECT_TRUE(nearColour(image.pixel(20, 20), kBrushColour.rgba(), 3, Alpha::Opaque));
    // One sample for each of the other quarters: lower right, upper right, lower left. A shape
    // scaled to fill the picture, or shifted, would colour at least one of them.
    EXPECT_TRUE(transparentAt(image, 75, 75));
    EXPECT_TRUE(transparentAt(image, 75, 20));
    EXPECT_TRUE(transparentAt(image, 20, 75));
}

INSTANTIATE_TEST_SUITE_P(WmfDecoder, Placement,
                         testing::Values(PlacementRow{"FrameAtTheOrigin", 0, 0, 0, 0, 400, 300, QPoint(0, 0)},
                                         PlacementRow{"WindowOriginAtTheFrame", 1000, 2000, 1000, 2000, 400, 300,
                                                      QPoint(1000, 2000)},
                                         PlacementRow{"NoWindowOrigin", 1000, 2000, 0, 0, 400, 300, QPoint(1000, 2000)},
                                         PlacementRow{"UpwardYAxis", 0, 0, 0, 300, 400, -300, QPoint(0, 300)}),
                         [](const testing::TestParamInfo<PlacementRow> &info) { return std::string(info.param.name); });

// The slanted edge is y = 0.75x. At x 50 it lies at 37.5, so (50, 250) is below it and filled; at
// x 350 it lies at 262.5, so (350, 50) is above it and empty.
TEST(WmfDecoder, PolygonFillsOnlyItsInside)
{
    WmfWriter writer = drawing();
    // The frame's lower left half.
    writer.polygon({QPoint(0, 0), QPoint(400, 300), QPoint(0, 300)});
    const QImage image = codecs::decodeWmf(writer.finish(), QSize()).image;
    EXPECT_TRUE(nearColour(image.pixel(50, 250), kBrushColour.rgba(), 3, Alpha::Opaque));
    EXPECT_TRUE(transparentAt(image, 350, 50));
}

TEST(WmfDecoder, TextPaintsWhereItIsWritten)
{
    WmfWriter writer = drawing(400, 100);
    writer.select(writer.font(-60, "Helvetica"));
    // In the default opaque mode the text's background would be painted as well, and the counts
    // would measure boxes instead of letters.
    writer.transparentText();
    writer.textColour(Qt::black);
    writer.textOut(10, 10, "Hello");
    const QImage image = codecs::decodeWmf(writer.finish(), QSize()).image;
    // Text aligned at its top: its cells cover y 10 to 70 from x 10 on.
    EXPECT_GT(opaquePixels(image, QRect(10, 10, 200, 60)), 500);
    // Both strips lie clear of the word, the lower one leaving 15 units below the cells. Text at
    // the wrong height or scale would reach into them.
    EXPECT_EQ(opaquePixels(image, QRect(0, 85, 400, 15)), 0);
    EXPECT_EQ(opaquePixels(image, QRect(300, 0, 100, 100)), 0);
}

TEST(WmfDecoder, MaskedBitmapKeepsTheCanvasTransparentAroundIt)
{
    // A sprite the old way: a mask ANDed (black where the sprite is),
    // then the sprite ORed (black around it).
    QImage mask(8, 8, QImage::Format_RGB32);
    QImage sprite(8, 8, QImage::Format_RGB32);
    mask.fill(Qt::white);
    sprite.fill(Qt::black);
    // The sprite takes cells 2 to 5 each way. Stretched from 8 to 400, a cell is 50 pixels, so it
    // covers 100 to 299: (200, 200) is inside, while 20 and 380 fall in the outer cells 0 and 7.
    for (int y = 2; y < 6; ++y) {
        for (int x = 2; x < 6; ++x) {
            mask.setPixel(x, y, qRgb(0, 0, 0));
            sprite.setPixel(x, y, qRgb(250, 200, 0));
        }
    }
    WmfWriter writer = drawing(400, 400);
    // The order matters: the AND clears the sprite's place and the OR then fills it, whereas the
    // other way round the black mask would wipe the sprite out. Outside it, AND with white and OR
    // with black change nothing, so the canvas must stay transparent there.
    writer.stretchDib(0, 0, 400, 400, mask, WmfWriter::kSourceAnd);
    writer.stretchDib(0, 0, 400, 400, sprite, WmfWriter::kSourcePaint);
    const QImage image = codecs::decodeWmf(writer.finish(), QSize()).image;
    EXPECT_TRUE(nearColour(image.pixel(200, 200), qRgb(250, 200, 0), 3, Alpha::Opaque));
    EXPECT_TRUE(transparentAt(image, 20, 20));
    EXPECT_TRUE(transparentAt(image, 380, 380));
}

TEST(WmfDecoder, RendersAtTheMinimumSize)
{
    WmfWriter writer = drawing();
    writer.rectangle(0, 0, 400, 300);
    const Picture picture = codecs::decodeWmf(writer.finish(), kThumbnail);
    // The size reported remains the metafile's own; only the image follows the minimum.
    EXPECT_EQ(picture.size, QSize(400, 300));
    EXPECT_EQ(picture.image.size(), kThumbnail);
    EXPECT_TRUE(nearColour(meanColour(picture.image, Rounding::Down).rgba(), kBrushColour.rgba(), 3, Alpha::Opaque));
}

TEST(WmfDecoder, PlainMetafileTakesItsSizeFromWhatItDraws)
{
    WmfWriter placeable = drawing();
    placeable.rectangle(0, 0, 400, 300);
    // A copy, so that the two differ in the placeable header and in nothing that is drawn.
    WmfWriter plain = placeable;
    plain.placeable(false);
    const QByteArray plainFile = plain.finish();
    EXPECT_EQ(codecs::probeWmf(placeable.finish()), QSize(400, 300));
    // libwmf takes a plain file's unit for a point: 400 × 300 points are
    // 533 × 400 pixels at 96 dots per inch, and it counts half a pen's
    // width around the outline.
    const QSize size = codecs::probeWmf(plainFile);
    EXPECT_NEAR(size.width(), 533, 2);
    EXPECT_NEAR(size.height(), 400, 2);
    const Picture picture = codecs::decodeWmf(plainFile, kThumbnail);
    // Exact, unlike the tolerance above: probe and decode must agree on the measured size to the
    // pixel.
    EXPECT_EQ(picture.size, size);
    EXPECT_EQ(picture.image.size(), kThumbnail);
    // Only the middle is sampled, as the measured size includes the pen's margin and the edges may
    // be left uncovered.
    EXPECT_TRUE(nearColour(picture.image.pixel(49, 49), kBrushColour.rgba(), 3, Alpha::Opaque));
}

struct FrameRow {
    const char *name;
    qint16 left, top, right, bottom;
    // The divisor: pixels are units × 96 / unitsPerInch.
    quint16 unitsPerInch;
    QSize expected;
};

class FrameSize : public testing::TestWithParam<FrameRow> {};

// No drawing record is written, so the size can come from the frame alone.
TEST_P(FrameSize, IsTheFrameAt96DotsPerInch)
{
    const FrameRow &row = GetParam();
    WmfWriter writer;
    writer.frame(row.left, row.top, row.right, row.bottom, row.unitsPerInch);
    const QByteArray data = writer.finish();
    EXPECT_EQ(codecs::probeWmf(data), row.expected);
    EXPECT_EQ(codecs::decodeWmf(data, kThumbnail).size, row.expected);
}

// Twips gives 2880 × 96 / 1440 = 192. PointsAwayFromTheOrigin is 172 - 100 = 72 units, so 96
// pixels. UpsideDownBox has its top below its bottom and still measures 1440. 1000 × 96 / 1001 is
// 95.9 and rounds up to 96; 1 × 96 / 1000 is 0.096 and is raised to 1.
INSTANTIATE_TEST_SUITE_P(WmfDecoder, FrameSize,
                         testing::Values(FrameRow{"PixelUnits", 0, 0, 400, 300, 96, QSize(400, 300)},
                                         FrameRow{"Twips", 0, 0, 2880, 1440, 1440, QSize(192, 96)},
                                         FrameRow{"PointsAwayFromTheOrigin", 100, 50, 172, 86, 72, QSize(96, 48)},
                                         FrameRow{"UpsideDownBox", 0, 1440, 1440, 0, 1440, QSize(96, 96)},
                                         FrameRow{"RoundsToTheNearestPixel", 0, 0, 1000, 1000, 1001, QSize(96, 96)},
                                         FrameRow{"AtLeastOnePixel", 0, 0, 1, 1, 1000, QSize(1, 1)}),
                         [](const testing::TestParamInfo<FrameRow> &info) { return std::string(info.param.name); });

// Who must find a damaged file: the probe, which reads only the headers
// (a damaged header), or only the decode (a file cut short, a damaged
// record).
enum Finder { kProbeFindsIt, kDecodeFindsIt };

struct DamageRow {
    const char *name;
    // Decides whether the probe is tested too; the decode must fail for both values.
    Finder foundBy;
    // A function instead of the bytes, so that they are built when the test runs and not while the
    // table is set up.
    QByteArray (*make)();
};

// The ellipse must stay the last record, as the rows that cut the data short count back from the
// end over it.
QByteArray sample()
{
    WmfWriter writer = drawing();
    writer.rectangle(0, 0, 200, 150);
    writer.ellipse(200, 150, 400, 300);
    return writer.finish();
}

QByteArray plainSample()
{
    WmfWriter writer = drawing();
    writer.placeable(false);
    writer.rectangle(0, 0, 200, 150);
    return writer.finish();
}

// Where the first record starts in a placeable metafile; a plain one lacks the leading part.
constexpr qsizetype kHeadersBytes = WmfWriter::kPlaceableBytes + WmfWriter::kHeaderBytes;
// Six bytes of size and function, then four 16-bit coordinates: 6 + 4 × 2 = 14.
constexpr qsizetype kEllipseBytes = 14; // sample()'s last record before its end

// Overwrites two bytes of its own copy and leaves the caller's data as it was. `at` must leave
// room for both bytes, as nothing checks it. The placeable checksum is not renewed; it covers only
// the placeable header, so a patch behind that header fails for its own sake.
QByteArray patched(QByteArray data, qsizetype at, quint16 value)
{
    qToLittleEndian(value, data.data() + at);
    return data;
}

// A picture of one STRETCHDIB record drawing `dib`, a 4 × 3 bitmap, over
// the whole frame.
QByteArray stretchingBitmap(const QByteArray &dib)
{
    // STRETCHDIB stores its parameters back to front: raster operation, colour usage, source
    // height and width (3, 4), source y and x, target height and width (300, 400), target y and x,
    // then the bitmap.
    const QByteArray parameters = le32(WmfWriter::kSourceCopy) + le16(0) + le16(3) + le16(4) + le16(0) + le16(0) +
                                  le16(300) + le16(400) + le16(0) + le16(0) + dib;
    WmfWriter writer = drawing();
    writer.rawRecord(WmfWriter::kStretchDib, parameters);
    return writer.finish();
}

QByteArray blueBitmap()
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::blue);
    return WmfWriter::dib(image);
}

// The record whole, but the bitmap in it lacks its last row.
QByteArray bitmapCutShort()
{
    // Four pixels of three bytes each make 12, already a multiple of four, so the row has no
    // padding. The record is built around the shortened bitmap, so its own size field is right.
    constexpr int kRowBytes = 12;
    return stretchingBitmap(blueBitmap().chopped(kRowBytes));
}

QByteArray bitmapHeaderOfAbsurdSize()
{
    QByteArray dib = blueBitmap();
    // A bitmap begins with its header's size in four bytes. This value wraps round in 32 bits when
    // 256 or more is added, so a careless sum would look small enough to fit.
    qToLittleEndian(quint32(0xFFFFFF00), dib.data());
    return stretchingBitmap(dib);
}

// Damaged files: every one must fail, none may decode in part; a damaged
// header is found by the probe already.
class Damaged : public testing::TestWithParam<DamageRow> {};

TEST_P(Damaged, IsNotAPicture)
{
    // Rows marked kDecodeFindsIt say nothing about the probe, which may well accept them.
    if (GetParam().foundBy == kProbeFindsIt) {
        EXPECT_EQ(probeError(GetParam().make()), ErrorCode::NotAPicture);
    }
    EXPECT_EQ(decodeError(GetParam().make()), ErrorCode::NotAPicture);
    EXPECT_EQ(decodeError(GetParam().make(), kThumbnail), ErrorCode::NotAPicture);
}

// The cuts count from the end. Taking the end record and 5 bytes leaves 9 of the ellipse's 14;
// taking the end record and 14 - 3 bytes leaves 3 of its four-byte size field.
INSTANTIATE_TEST_SUITE_P(
    WmfDecoder, Damaged,
    testing::Values(
        DamageRow{"AtTenBytes", kDecodeFindsIt, [] { return sample().left(10); }},
        DamageRow{"InsideTheMetafileHeader", kDecodeFindsIt,
                  [] { return sample().left(WmfWriter::kPlaceableBytes + 10); }},
        DamageRow{"AfterTheHeaders", kDecodeFindsIt, [] { return sample().left(kHeadersBytes); }},
        DamageRow{"InTheMiddleOfARecord", kDecodeFindsIt, [] { return sample().chopped(WmfWriter::kEofBytes + 5); }},
        DamageRow{"InARecordsSizeField", kDecodeFindsIt,
                  [] { return sample().chopped(WmfWriter::kEofBytes + kEllipseBytes - 3); }},
        DamageRow{"WithoutItsEndRecord", kDecodeFindsIt, [] { return sample().chopped(WmfWriter::kEofBytes); }},
        DamageRow{"PlainInTheMiddleOfARecord", kDecodeFindsIt,
                  [] { return plainSample().chopped(WmfWriter::kEofBytes + 3); }},
        DamageRow{"PlainWithoutItsEndRecord", kDecodeFindsIt,
                  [] { return plainSample().chopped(WmfWriter::kEofBytes); }},
        DamageRow{"Empty", kProbeFindsIt, [] { return QByteArray(); }},
        DamageRow{"NoMetafileAtAll", kProbeFindsIt, [] { return QByteArray("GIF89a and nothing of a metafile"); }},
        DamageRow{"WrongChecksum", kProbeFindsIt,
                  [] {
                      const QByteArray data = sample();
                      const char *field = data.constData() + WmfWriter::kChecksumOffset;
                      const quint16 checksum = qFromLittleEndian<quint16>(field);
                      // Flipping one bit gives a wrong checksum whatever the right one is.
                      return patched(data, WmfWriter::kChecksumOffset, quint16(checksum ^ 1));
                  }},
        DamageRow{"EmptyFrame", kProbeFindsIt,
                  [] {
                      WmfWriter writer;
                      // Top and bottom are both 0. A frame without height is refused, not raised
                      // to one pixel as a tiny one is.
                      writer.frame(0, 0, 400, 0);
                      return writer.finish();
                  }},
        DamageRow{"NoUnitsPerInch", kProbeFindsIt,
                  [] {
                      WmfWriter writer;
                      // Zero units per inch would be the divisor when the size is worked out.
                      writer.frame(0, 0, 400, 300, 0);
                      return writer.finish();
                  }},
        DamageRow{"HeaderSizeNotNineWords", kProbeFindsIt,
                  [] { return patched(sample(), WmfWriter::kPlaceableBytes + 2, 10); }},
        DamageRow{"UnknownVersion", kProbeFindsIt,
                  [] { return patched(sample(), WmfWriter::kPlaceableBytes + 4, 0x0200); }},
        DamageRow{"UnknownType", kProbeFindsIt, [] { return patched(sample(), WmfWriter::kPlaceableBytes, 3); }},
        DamageRow{"GarbageAfterTheHeaders", kDecodeFindsIt,
                  [] { return sample().left(kHeadersBytes) + QByteArray(200, '\x5A'); }},
        DamageRow{"RecordOfSizeZero", kDecodeFindsIt,
                  [] {
                      QByteArray data = sample();
                      // A record starts with its size, and a reader that steps by a size of 0
                      // would stay on the same record for ever.
                      return patched(data, kHeadersBytes, 0);
                  }},
        DamageRow{"RecordRunningPastTheEnd", kDecodeFindsIt, [] { return patched(sample(), kHeadersBytes, 0x7FFF); }},
        DamageRow{"EndRecordOfTheWrongSize", kDecodeFindsIt,
                  [] {
                      QByteArray data = sample();
                      data.insert(data.size() - 2, QByteArray(2, '\0'));
                      // The end record has grown by one word and its size now says 4 words, so it
                      // fits the data exactly; just its length is wrong for an end record. The
                      // extra 2 accounts for the bytes inserted above.
                      return patched(data, data.size() - WmfWriter::kEofBytes - 2, 4);
                  }},
        DamageRow{"RecordLibwmfWouldSkip", kDecodeFindsIt,
                  [] {
                      WmfWriter writer = drawing();
                      constexpr quint16 kCreatePatternBrush = 0x01F9;
                      // The record is well formed in size; it is its kind that must make the
                      // decode fail, instead of a picture with a part left out.
                      writer.rawRecord(kCreatePatternBrush, QByteArray(16, '\0'));
                      return writer.finish();
                  }},
        DamageRow{"ObjectThatWasNeverCreated", kDecodeFindsIt,
                  [] {
                      WmfWriter writer = drawing();
                      // drawing() creates two objects, a pen and a brush, so nothing stands at
                      // index 7.
                      writer.select(7);
                      return writer.finish();
                  }},
        DamageRow{"BitmapCutShort", kDecodeFindsIt, bitmapCutShort},
        DamageRow{"BitmapHeaderOfAbsurdSize", kDecodeFindsIt, bitmapHeaderOfAbsurdSize}),
    [](const testing::TestParamInfo<DamageRow> &info) { return std::string(info.param.name); });

// Also proves that stretchingBitmap() lays out a valid record, so the two damaged bitmaps in the
// table fail for their damage and not for the layout.
TEST(WmfDecoder, BitmapIsDrawnWhereItsRecordSays)
{
    const QImage image = codecs::decodeWmf(stretchingBitmap(blueBitmap()), kThumbnail).image;
    EXPECT_TRUE(nearColour(meanColour(image, Rounding::Down).rgba(), qRgb(0, 0, 255), 3, Alpha::Opaque));
}

// Without a frame the size comes from what is drawn, and here there is nothing; a placeable
// metafile that draws nothing still has its frame's size.
TEST(WmfDecoder, PlainMetafileThatDrawsNothingHasNoSize)
{
    WmfWriter writer;
    writer.placeable(false);
    EXPECT_EQ(probeError(writer.finish()), ErrorCode::NotAPicture);
}

TEST(WmfDecoder, BytesAfterTheEndRecordAreAllowed)
{
    WmfWriter writer = drawing();
    writer.rectangle(0, 0, 400, 300);
    const QByteArray padded = writer.finish() + QByteArray(128, '\0');
    const QColor mean = meanColour(codecs::decodeWmf(padded, kThumbnail).image, Rounding::Down);
    EXPECT_TRUE(nearColour(mean.rgba(), kBrushColour.rgba(), 3, Alpha::Opaque));
}

TEST(WmfDecoder, HugeFrameIsProbedButNotRenderedAtItsSize)
{
    WmfWriter writer = drawing();
    // Replaces the frame set by drawing(). At one unit per inch each unit is 96 pixels, so a side
    // is 32767 × 96 = 3145632.
    writer.frame(0, 0, 32767, 32767, 1);
    writer.rectangle(0, 0, 32767, 32767);
    const QByteArray data = writer.finish();
    EXPECT_EQ(codecs::probeWmf(data), QSize(32767 * 96, 32767 * 96));
    // At its own size the render would need nearly ten million million pixels; the next check
    // shows that a minimum size avoids this.
    EXPECT_EQ(decodeError(data), ErrorCode::Limit);
    EXPECT_EQ(codecs::decodeWmf(data, kThumbnail).image.size(), kThumbnail);
}

// Stretched by its viewport, a plain metafile draws beyond any picture's
// size: measured as the largest, it still converts into its frame.
TEST(WmfDecoder, DrawingBeyondAnyPictureSizeConverts)
{
    constexpr qint16 kAnisotropic = 8;
    constexpr quint16 kSetViewportExt = 0x020E;
    WmfWriter writer;
    writer.placeable(false);
    // The mode comes first, since GDI ignores window and viewport extents in its fixed modes.
    writer.record(WmfWriter::kSetMapMode, {kAnisotropic});
    writer.windowOrg(0, 0).windowExt(1, 1);
    writer.record(kSetViewportExt, {32767, 32767});
    writer.select(writer.pen(Qt::black, 1, WmfWriter::kPenNull));
    writer.select(writer.brush(kBrushColour));
    // Each unit is stretched 32767 times, so a side is 64000 × 32767 = 2097088000, and 96 / 72 of
    // that, about 2.8 thousand million, is past the largest int. The size is held at that largest
    // value instead of wrapping round.
    writer.rectangle(-32000, -32000, 32000, 32000);
    const QByteArray data = writer.finish();
    const int largest = std::numeric_limits<int>::max();
    EXPECT_EQ(codecs::probeWmf(data), QSize(largest, largest));
    const Picture picture = codecs::decodeWmf(data, kThumbnail);
    EXPECT_EQ(picture.size, QSize(largest, largest));
    // Ends the test on a mismatch, before a mean is taken over an image of the wrong size.
    ASSERT_EQ(picture.image.size(), kThumbnail);
    EXPECT_TRUE(nearColour(meanColour(picture.image, Rounding::Down).rgba(), kBrushColour.rgba(), 3, Alpha::Opaque));
}

TEST(WmfDecoder, RenderTooLargeForTheMemoryLimitIsRefused)
{
    WmfWriter writer = drawing();
    writer.rectangle(0, 0, 400, 300);
    // The picture is small; it is the minimum asked for that costs too much: 20000 × 20000 pixels
    // at four bytes are 1.6 thousand million bytes.
    EXPECT_EQ(decodeError(writer.finish(), QSize(20000, 20000)), ErrorCode::Limit);
}

// A metafile may hold up to a hundred thousand records: one just under
// that decodes, one past it is refused as too large, saying why.
QByteArray rectangles(int count)
{
    WmfWriter writer = drawing();
    // The left edge is at most 399 and the top at most 299, so no rectangle is empty and the
    // values fit 16 bits even for large counts.
    for (int i = 0; i < count; ++i)
        writer.rectangle(qint16(i % 400), qint16(i % 300), 400, 300);
    return writer.finish();
}

TEST(WmfDecoder, AHundredThousandRecordsAreTheMost)
{
    constexpr int kMostRecords = 100000;
    // The 50 spared leave room for the records that drawing() and finish() add. The count further
    // down is over the limit by its rectangles alone.
    const Picture picture = codecs::decodeWmf(rectangles(kMostRecords - 50), kThumbnail);
    EXPECT_EQ(picture.image.size(), kThumbnail);
    // Caught by hand because the message is checked as well as the code, which is all that
    // decodeError() returns.
    try {
        codecs::decodeWmf(rectangles(kMostRecords + 1), kThumbnail);
        FAIL() << "a metafile of more than a hundred thousand records decoded";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), ErrorCode::Limit) << error.what();
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("more than 100000 records")))
            << error.what();
    }
}

} // namespace
