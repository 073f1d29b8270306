#include "codecs/decoders.h"
#include "platform/error.h"
#include "codecs/frame_accumulator.h"
#include "codecs/jpeg_decoder_p.h"
#include "support/errors.h"
#include "support/in_memory.h"
#include "support/gif_writer.h"
#include "support/printers.h"
#include "support/jpeg_writer.h"
#include "support/near_colour.h"

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio> // before jpeglib.h, which needs FILE and size_t
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>

namespace {

using codecs::Picture;
using colours::Alpha;
using colours::Rounding;
using platform::Error;
using platform::ErrorCode;

constexpr QRgb kRed = 0xffff0000;
constexpr QRgb kGreen = 0xff00ff00;
constexpr QRgb kBlue = 0xff0000ff;
constexpr QRgb kYellow = 0xffffff00;
constexpr QRgb kWhite = 0xffffffff;
constexpr QRgb kBlack = 0xff000000;
// Alpha and colour are both zero, which is how a transparent pixel reads back from a premultiplied
// image. A merely black pixel would still carry alpha 0xff and compare unequal.
constexpr QRgb kClear = 0x00000000;

// Neither 98 nor a simple multiple of it is a side an eighths scale of the usual test pictures
// lands on, so a decode into this frame still has to resample after libjpeg's own reduction.
const QSize kThumbnail(98, 98);

QImage flat(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Red, blue above; green, yellow below: every orientation puts them elsewhere.
QImage quadrants(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // The quadrants meet at half of each side, so in a 64 × 32 picture x = 32 is the first
            // column on the right and y = 16 the first row below.
            const bool right = x >= size.width() / 2, below = y >= size.height() / 2;
            image.setPixel(x, y, below ? (right ? kYellow : kGreen) : (right ? kBlue : kRed));
        }
    }
    return image;
}

// Busy enough that the entropy-coded data is most of the file.
QImage busy(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x * 4 % 256, y * 5 % 256, x * y % 256));
    return image;
}

using namespace jpeg_fixtures;

// TIFF's integer types, as the orientation may be stored.
enum TiffType : quint16 { kShort = 3, kLong = 4, kRational = 5, kSLong = 9 };

QByteArray tiffWithOrientation(quint32 orientation, bool bigEndian, quint16 type = kShort)
{
    QByteArray tiff = bigEndian ? QByteArray("MM\0\x2A", 4) : QByteArray("II\x2A\0", 4);
    const auto put = [&](quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            tiff.append(char(value >> (8 * (bigEndian ? bytes - 1 - i : i))));
    };
    put(8, 4);      // the first directory follows the header
    put(1, 2);      // one entry:
    put(0x0112, 2); //   orientation
    put(type, 2);
    put(1, 4);            //   one value
    if (type == kShort) { // a value shorter than 4 bytes comes first
        put(orientation, 2);
        put(0, 2);
    } else {
        put(orientation, 4);
    }
    put(0, 4); // no further directory
    return tiff;
}

QByteArray exifSegment(const QByteArray &tiff)
{
    // The length of 6 keeps both zero bytes of the prefix. The TIFF's internal offsets count from
    // the byte after it, not from the start of the segment.
    return QByteArray("Exif\0\0", 6) + tiff;
}

// Offset of the first marker `code` (0xFFcode) among the header segments.
qsizetype markerAt(const QByteArray &jpeg, std::initializer_list<quint8> codes)
{
    // The walk starts behind the two bytes of the start-of-image marker, which has no length
    // field. From there it goes from one segment to the next, so it can find headers up to the
    // first scan, but not markers behind it: entropy-coded data carries no lengths to step over.
    qsizetype at = 2;
    while (at + 4 <= jpeg.size()) {
        if (std::find(codes.begin(), codes.end(), quint8(jpeg[at + 1])) != codes.end())
            return at;
        // A segment's big-endian length counts its own two bytes but not the marker, hence the
        // extra 2. A length field of 00 43 (67) moves the walk on by 69 bytes.
        at += 2 + (quint8(jpeg[at + 2]) << 8 | quint8(jpeg[at + 3]));
    }
    // Marks the running test as failed without stopping it. The caller receives -1 and goes on.
    ADD_FAILURE() << "the fixture has no such marker";
    return -1;
}

QByteArray withFrameSize(QByteArray jpeg, quint16 width, quint16 height)
{
    // These are the baseline, extended and progressive Huffman frame headers. Arithmetic-coded
    // files use other codes, so they can't be patched here.
    const qsizetype frame = markerAt(jpeg, {0xC0, 0xC1, 0xC2});
    // Behind the marker (2 bytes), the length (2) and the sample precision (1) comes the height
    // and only then the width, both big-endian. The scan data stays that of the small picture, so
    // a patched file suits probing and refusals, not a comparison of pixels.
    jpeg[frame + 5] = char(height >> 8);
    jpeg[frame + 6] = char(height);
    jpeg[frame + 7] = char(width >> 8);
    jpeg[frame + 8] = char(width);
    return jpeg;
}

using namespace gif_fixtures;

// Colour index y * 16 + x % 16 at (x, y), from a 256-level grey map.
GifFrame greyFrame(QSize size, bool interlaced)
{
    // The fields are the rectangle, the pixels (filled in below), a local colour map, the
    // transparent index and the interlace flag. An empty map makes the frame use the global one,
    // and -1 means that no index is transparent.
    GifFrame frame{QRect(QPoint(0, 0), size), {}, {}, -1, interlaced};
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            frame.pixels.push_back(GifPixelType((y * 16 + x) % 256));
    return frame;
}

// 16 colours in a pattern LZW cannot shrink much, so that the image data is
// most of the file.
GifFrame busyFrame(QSize size, bool interlaced)
{
    // The indices stay below 16, so the frame needs a map of at least 16 colours, which
    // sixteenGreys() gives.
    GifFrame frame{QRect(QPoint(0, 0), size), {}, {}, -1, interlaced};
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            frame.pixels.push_back(GifPixelType((x * 7 + y * y * 3 + x * y) % 16));
    return frame;
}

// Entry i is grey i, so a decoded pixel's grey level tells directly which index was stored there.
std::vector<QRgb> greyMap()
{
    std::vector<QRgb> map;
    for (int i = 0; i < 256; ++i)
        map.push_back(qRgb(i, i, i));
    return map;
}

std::vector<QRgb> sixteenGreys()
{
    std::vector<QRgb> map;
    // Steps of 17 spread 16 entries over the full range, from 0 to 15 · 17 = 255.
    for (int i = 0; i < 16; ++i)
        map.push_back(qRgb(i * 17, i * 17, i * 17));
    return map;
}

// Where the image descriptor of a fixture with a global map of
// `mapColours` and no extension starts: after the 6-byte signature and the
// 7-byte screen descriptor.
qsizetype imageDescriptorAt(int mapColours)
{
    // Three bytes an entry: with the two-colour map of the callers below the descriptor starts at
    // 13 + 6 = 19. If the file has a control extension, this is where the extension starts
    // instead.
    return 13 + 3 * mapColours;
}

// `colour` is what gets painted and `expected` what must come back after encoding and decoding in
// the given kind of file.
struct ColourCase {
    const char *name;
    JpegSettings settings;
    QRgb colour;
    QRgb expected;
};

class JpegColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(JpegColour, DecodesToTheMeanColour)
{
    const ColourCase &row = GetParam();
    const Picture picture = codecs::decodeJpeg(jpegOf(flat(QSize(40, 24), row.colour), row.settings), QSize());
    EXPECT_EQ(picture.size, QSize(40, 24));
    EXPECT_EQ(picture.image.size(), QSize(40, 24));
    EXPECT_EQ(picture.image.format(), QImage::Format_RGB32);
    const QRgb mean = colours::meanColour(picture.image, Rounding::Down).rgba();
    EXPECT_TRUE(nearColour(mean, row.expected, 6, Alpha::WithinTolerance));
}

// The three channels lie far apart, so mixed-up components show: with red and blue swapped the
// mean would be near (30, 120, 230), and inverted near (25, 135, 225), both well beyond the
// tolerance.
const QRgb kOrange = qRgb(230, 120, 30);

// The rows differ in entropy coding, scan layout or colour components, yet must agree on the
// colour. The grayscale row paints a grey, since a single component can't carry orange. Each row's
// name becomes part of the test's name, so it has to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Kinds, JpegColour,
    ::testing::Values(ColourCase{"Baseline", {}, kOrange, kOrange},
                      ColourCase{"Progressive", {.progressive = true}, kOrange, kOrange},
                      ColourCase{"Arithmetic", {.arithmetic = true}, kOrange, kOrange},
                      ColourCase{"RgbComponents", {.kind = JpegKind::RgbComponents}, kOrange, kOrange},
                      ColourCase{"Grayscale", {.kind = JpegKind::Grayscale}, qRgb(90, 90, 90), qRgb(90, 90, 90)},
                      ColourCase{"AdobeInvertedCmyk", {.kind = JpegKind::Cmyk}, kOrange, kOrange},
                      ColourCase{"PlainCmyk", {.kind = JpegKind::CmykPlain}, kOrange, kOrange},
                      ColourCase{"Ycck", {.kind = JpegKind::Ycck}, kOrange, kOrange}),
    [](const auto &info) { return std::string(info.param.name); });

// `app1` lists the payloads of the APP1 segments to write, in order. The size and the four colours
// describe the picture as shown upright, not as stored.
struct OrientationCase {
    const char *name;
    std::vector<QByteArray> app1;
    QSize size;
    QRgb topLeft, topRight, bottomLeft, bottomRight;
};

class JpegOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(JpegOrientation, TurnsThePictureUpright)
{
    const OrientationCase &row = GetParam();
    const QByteArray jpeg = jpegOf(quadrants(QSize(64, 32)), {.fullChroma = true, .app1 = row.app1});
    const Picture picture = codecs::decodeJpeg(jpeg, QSize());
    EXPECT_EQ(codecs::probeJpeg(jpeg), row.size);
    EXPECT_EQ(picture.size, row.size);
    ASSERT_EQ(picture.image.size(), row.size);
    const int w = row.size.width(), h = row.size.height();
    EXPECT_TRUE(nearColour(picture.image.pixel(w / 4, h / 4), row.topLeft, 12, Alpha::WithinTolerance));
    EXPECT_TRUE(nearColour(picture.image.pixel(3 * w / 4, h / 4), row.topRight, 12, Alpha::WithinTolerance));
    EXPECT_TRUE(nearColour(picture.image.pixel(w / 4, 3 * h / 4), row.bottomLeft, 12, Alpha::WithinTolerance));
    EXPECT_TRUE(nearColour(picture.image.pixel(3 * w / 4, 3 * h / 4), row.bottomRight, 12, Alpha::WithinTolerance));
}

std::vector<QByteArray> exifOf(quint32 orientation, bool bigEndian = false, quint16 type = kShort)
{
    return {exifSegment(tiffWithOrientation(orientation, bigEndian, type))};
}

// The stored picture is 64 × 32 throughout. Orientations 5 to 8 swap the axes, so they are shown
// as 32 × 64.
const QSize kWide(64, 32), kTall(32, 64);

INSTANTIATE_TEST_SUITE_P(
    Orientations, JpegOrientation,
    ::testing::Values(
        OrientationCase{"NoExif", {}, kWide, kRed, kBlue, kGreen, kYellow},
        OrientationCase{"Normal", exifOf(1), kWide, kRed, kBlue, kGreen, kYellow},
        OrientationCase{"MirroredLeftToRight", exifOf(2), kWide, kBlue, kRed, kYellow, kGreen},
        OrientationCase{"Rotated180", exifOf(3), kWide, kYellow, kGreen, kBlue, kRed},
        OrientationCase{"Rotated180BigEndian", exifOf(3, true), kWide, kYellow, kGreen, kBlue, kRed},
        OrientationCase{"MirroredTopToBottom", exifOf(4), kWide, kGreen, kYellow, kRed, kBlue},
        OrientationCase{"Transposed", exifOf(5), kTall, kRed, kGreen, kBlue, kYellow},
        OrientationCase{"Rotated90Clockwise", exifOf(6), kTall, kGreen, kRed, kYellow, kBlue},
        OrientationCase{"Rotated90ClockwiseBigEndian", exifOf(6, true), kTall, kGreen, kRed, kYellow, kBlue},
        // Some cameras store it as a LONG or an SLONG.
        OrientationCase{"Rotated90ClockwiseLong", exifOf(6, false, kLong), kTall, kGreen, kRed, kYellow, kBlue},
        OrientationCase{"Rotated90ClockwiseLongBigEndian", exifOf(6, true, kLong), kTall, kGreen, kRed, kYellow, kBlue},
        OrientationCase{"Rotated90ClockwiseSLong", exifOf(6, false, kSLong), kTall, kGreen, kRed, kYellow, kBlue},
        OrientationCase{"Rotated90ClockwiseSLongBigEndian", exifOf(6, true, kSLong), kTall, kGreen, kRed, kYellow,
                        kBlue},
        OrientationCase{"Transversed", exifOf(7), kTall, kYellow, kBlue, kGreen, kRed},
        OrientationCase{"Rotated90CounterClockwise", exifOf(8), kTall, kBlue, kYellow, kRed, kGreen},
        OrientationCase{
            "ExifAfterXmp",
            {QByteArray("http://ns.adobe.com/xap/1.0/\0<x/>", 34), exifSegment(tiffWithOrientation(3, false))},
            kWide,
            kYellow,
            kGreen,
            kBlue,
            kRed},
        // The file is read 64 KiB at a time: this Exif segment lies across
        // the end of the first piece.
        OrientationCase{"ExifAcrossTheEndOfARead",
                        {QByteArray("http://ns.adobe.com/xap/1.0/\0", 29).leftJustified(65500, ' '),
                         exifSegment(tiffWithOrientation(3, false))},
                        kWide,
                        kYellow,
                        kGreen,
                        kBlue,
                        kRed},
        // A damaged hint is ignored: the pixels are intact.
        OrientationCase{"OrientationOutOfRange", exifOf(9), kWide, kRed, kBlue, kGreen, kYellow},
        OrientationCase{"OrientationNotAnInteger", exifOf(6, false, kRational), kWide, kRed, kBlue, kGreen, kYellow},
        // All four bytes count: 0x10006 is no 6, nor is -1 a large number.
        OrientationCase{"LongOutOfRange", exifOf(0x10006, true, kLong), kWide, kRed, kBlue, kGreen, kYellow},
        OrientationCase{"SLongNegative", exifOf(0xFFFFFFFA, false, kSLong), kWide, kRed, kBlue, kGreen, kYellow},
        OrientationCase{"LongZero", exifOf(0, false, kLong), kWide, kRed, kBlue, kGreen, kYellow},
        OrientationCase{"UnknownByteOrder",
                        {exifSegment("XX" + tiffWithOrientation(6, false).mid(2))},
                        kWide,
                        kRed,
                        kBlue,
                        kGreen,
                        kYellow},
        OrientationCase{"DirectoryPastTheEnd",
                        {exifSegment(tiffWithOrientation(6, false).replace(4, 4, QByteArray("\xF0\xFF\xFF\xFF", 4)))},
                        kWide,
                        kRed,
                        kBlue,
                        kGreen,
                        kYellow},
        OrientationCase{"DirectoryCutShort",
                        {exifSegment(tiffWithOrientation(6, false).left(16))},
                        kWide,
                        kRed,
                        kBlue,
                        kGreen,
                        kYellow},
        // 65535 entries claimed, one there, and that one of another tag.
        OrientationCase{"EntryCountPastTheEnd",
                        {exifSegment(tiffWithOrientation(6, false)
                                         .replace(8, 2, QByteArray("\xFF\xFF", 2))
                                         .replace(10, 2, QByteArray("\x00\x01", 2)))},
                        kWide,
                        kRed,
                        kBlue,
                        kGreen,
                        kYellow}),
    [](const auto &info) { return std::string(info.param.name); });

// `stored` and `frame` are the inputs, an empty frame asking for full size. `size` is the whole
// picture upright. `image` is the intermediate size libjpeg delivers, before the reduction to the
// frame.
struct ShrinkCase {
    const char *name;
    QSize stored;
    JpegSettings settings;
    QSize frame;
    QSize image; // what jpeg_calc_output_dimensions gives for the scale chosen, shown upright
    QSize size;
};

class JpegShrink : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(JpegShrink, PicksTheSmallestScaleAtLeastTheFrame)
{
    const ShrinkCase &row = GetParam();
    const Picture picture = codecs::decodeJpeg(jpegOf(flat(row.stored, kOrange), row.settings), row.frame);
    EXPECT_EQ(picture.image.size(), row.frame.isEmpty() ? row.size : row.frame);
    EXPECT_EQ(picture.size, row.size);
    const QRgb mean = colours::meanColour(picture.image, Rounding::Down).rgba();
    EXPECT_TRUE(nearColour(mean, kOrange, 6, Alpha::WithinTolerance));
    // The scale is chosen in the file's own axes.
    const bool turned = row.size != row.stored;
    const QSize target = row.frame.isEmpty() ? row.stored : turned ? row.frame.transposed() : row.frame;
    const QSize decoded = codecs::jpeg::reducedScale(row.stored, target).size;
    EXPECT_EQ(turned ? decoded.transposed() : decoded, row.image);
}

INSTANTIATE_TEST_SUITE_P(
    Scales, JpegShrink,
    ::testing::Values(
        ShrinkCase{"FullSizeWithoutFrame", {800, 600}, {}, QSize(), {800, 600}, {800, 600}},
        ShrinkCase{"TwoEighthsForAThumbnail", {800, 600}, {}, kThumbnail, {200, 150}, {800, 600}},
        ShrinkCase{"OneEighth", {800, 600}, {}, {50, 50}, {100, 75}, {800, 600}},
        ShrinkCase{"RoundsUp", {801, 601}, {}, kThumbnail, {201, 151}, {801, 601}},
        ShrinkCase{"ProgressiveToo", {800, 600}, {.progressive = true}, kThumbnail, {200, 150}, {800, 600}},
        ShrinkCase{"FrameLargerThanThePicture", {800, 600}, {}, {1000, 1000}, {800, 600}, {800, 600}},
        ShrinkCase{"FrameWiderThanThePicture", {800, 600}, {}, {900, 98}, {800, 600}, {800, 600}},
        ShrinkCase{"SmallPictureKeepsItsSize", {100, 100}, {}, kThumbnail, {100, 100}, {100, 100}},
        ShrinkCase{"SixEighths", {140, 131}, {}, kThumbnail, {105, 99}, {140, 131}},
        // 7/8 would give 140 × 105, but libjpeg-turbo decodes the whole faster.
        ShrinkCase{"WholeWhereSevenEighthsWouldDo", {160, 120}, {}, kThumbnail, {160, 120}, {160, 120}},
        // Shown 600 × 800: the frame's width is compared with the file's height.
        ShrinkCase{
            "TurnedPictureComparesTurnedAxes", {800, 600}, {.app1 = exifOf(6)}, {98, 190}, {150, 200}, {600, 800}}),
    [](const auto &info) { return std::string(info.param.name); });

// libjpeg scales whole 8 × 8 blocks: a side of 203 pixels at 6/8 comes out
// as 153 pixels, the last standing for a third of a pixel of the picture
// and the rest for the encoder's padding. Only the picture counts: a white
// last column and row weigh in the frame as in the frame of the same file
// decoded at full size, about half of its last column and row, not the
// five sixths they would weigh if the padding counted.
TEST(JpegCutEdge, OnlyThePictureCountsNotThePaddingOfItsLastBlocks)
{
    const QSize size(203, 151);
    QImage picture = flat(size, kBlack);
    for (int y = 0; y < size.height(); ++y)
        picture.setPixel(size.width() - 1, y, kWhite);
    for (int x = 0; x < size.width(); ++x)
        picture.setPixel(x, size.height() - 1, kWhite);
    const QByteArray jpeg = jpegOf(picture, {.fullChroma = true});
    ASSERT_EQ(codecs::jpeg::reducedScale(size, kThumbnail).numerator, 6u);

    const QImage whole = codecs::decodeJpeg(jpeg, QSize()).image;
    codecs::FrameAccumulator fullSize(size, kThumbnail);
    for (int y = 0; y < size.height(); ++y)
        fullSize.addRow(y, reinterpret_cast<const QRgb *>(whole.constScanLine(y)));
    const QImage expected = fullSize.frame(true);
    const QImage reduced = codecs::decodeJpeg(jpeg, kThumbnail).image;
    ASSERT_EQ(reduced.size(), kThumbnail);
    const int right = kThumbnail.width() - 1, bottom = kThumbnail.height() - 1;
    for (int i = 0; i < kThumbnail.width(); ++i) {
        EXPECT_TRUE(nearColour(reduced.pixel(right, i), expected.pixel(right, i), 12, Alpha::WithinTolerance))
            << "row " << i;
        EXPECT_TRUE(nearColour(reduced.pixel(i, bottom), expected.pixel(i, bottom), 12, Alpha::WithinTolerance))
            << "column " << i;
    }
    // 1 of 2.07 pixels
    EXPECT_TRUE(nearColour(expected.pixel(right, 49), qRgb(123, 123, 123), 8, Alpha::WithinTolerance));
}

// A progressive file holds the very coefficients of its baseline twin, only
// in other scans. Reduced, the two decode alike to the last bit, whether
// the decoder reads every scan or (at 1/8, for the components of one pixel
// a block) leaves the AC scans out.
struct TwinCase {
    // Only the progressive settings are listed. The test derives the baseline ones from them, so
    // the two can't drift apart.
    const char *row;
    QSize size;
    JpegSettings progressive;
};

class ProgressiveTwin : public ::testing::TestWithParam<TwinCase> {};

// busy(), with grain, so that every bit of every coefficient counts.
QImage grainy(QSize size)
{
    QImage image = busy(size);
    quint32 seed = 98;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 28) - 8;
            const QRgb p = image.pixel(x, y);
            image.setPixel(x, y,
                           qRgb(qBound(0, qRed(p) + grain, 255), qBound(0, qGreen(p) - grain, 255),
                                qBound(0, qBlue(p) + grain / 2, 255)));
        }
    return image;
}

TEST_P(ProgressiveTwin, DecodesExactlyAsItsBaselineTwin)
{
    const TwinCase &c = GetParam();
    JpegSettings baseline = c.progressive;
    baseline.progressive = false;
    baseline.scans.clear();
    const QImage picture = grainy(c.size);
    const QImage expected = codecs::decodeJpeg(jpegOf(picture, baseline), kThumbnail).image;
    const QImage got = codecs::decodeJpeg(jpegOf(picture, c.progressive), kThumbnail).image;
    ASSERT_EQ(got.size(), kThumbnail);
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scales, ProgressiveTwin,
    ::testing::Values(
        TwinCase{"FullChromaAtOneEighth", {1600, 1200}, {.progressive = true, .fullChroma = true}},
        TwinCase{"HalfChromaAtOneEighth", {1600, 1200}, {.progressive = true}},
        TwinCase{"GreyAtOneEighth", {1600, 1200}, {.kind = JpegKind::Grayscale, .progressive = true}},
        TwinCase{"ArithmeticAtOneEighth", {1600, 1200}, {.progressive = true, .arithmetic = true, .fullChroma = true}},
        TwinCase{"FullChromaAtTwoEighths", {800, 600}, {.progressive = true, .fullChroma = true}}),
    [](const auto &info) { return std::string(info.param.row); });

// cutFileName() uses these values as array indices, so a new entry needs its name at the same
// position there.
enum class Fixture { BaselineJpeg, ProgressiveJpeg, LargeProgressiveJpeg, Gif, InterlacedGif };

QByteArray fixture(Fixture which)
{
    switch (which) {
    case Fixture::BaselineJpeg:
        return jpegOf(busy(QSize(64, 48)));
    case Fixture::ProgressiveJpeg:
        return jpegOf(busy(QSize(64, 48)), {.progressive = true});
    case Fixture::LargeProgressiveJpeg: // decoded at 1/8, its AC scans left out
        return jpegOf(busy(QSize(1600, 1200)), {.progressive = true, .fullChroma = true});
    case Fixture::Gif:
        return gifOf({32, 32}, sixteenGreys(), {busyFrame({32, 32}, false)});
    case Fixture::InterlacedGif:
        return gifOf({32, 32}, sixteenGreys(), {busyFrame({32, 32}, true)});
    }
    return {};
}

Picture decode(Fixture which, QByteArrayView data)
{
    if (which == Fixture::Gif || which == Fixture::InterlacedGif)
        return codecs::decodeGif(data, kThumbnail);
    return codecs::decodeJpeg(data, kThumbnail);
}

// The names in cutFileName() follow this order.
enum class Cut { After10Bytes, At40Percent, At75Percent, LastTwoBytes };

// Turns a cut into the number of bytes kept, rounded down: of 1001 bytes, 400, 750 or 999 remain,
// or 10 whatever the size.
qsizetype cutLength(Cut cut, qsizetype size)
{
    switch (cut) {
    case Cut::After10Bytes:
        return 10;
    case Cut::At40Percent:
        return size * 40 / 100;
    case Cut::At75Percent:
        return size * 75 / 100;
    // For a JPEG these are the end-of-image marker, for a GIF the empty block that ends the image
    // data and the trailer. A file can thus hold its pixel data in full and still count as cut.
    case Cut::LastTwoBytes:
        return size - 2;
    }
    return size;
}

class CutFile : public ::testing::TestWithParam<std::tuple<Fixture, Cut>> {};

std::string cutFileName(const ::testing::TestParamInfo<CutFile::ParamType> &info)
{
    // Indexed by the enumerators' values, which ties the order here to Fixture and Cut. A name
    // comes out as, say, Gif_LastTwoBytes.
    static const char *const fixtures[] = {"BaselineJpeg", "ProgressiveJpeg", "LargeProgressiveJpeg", "Gif",
                                           "InterlacedGif"};
    static const char *const cuts[] = {"After10Bytes", "At40Percent", "At75Percent", "LastTwoBytes"};
    return std::string(fixtures[int(std::get<0>(info.param))]) + "_" + cuts[int(std::get<1>(info.param))];
}

TEST_P(CutFile, IsNotAPicture)
{
    const auto [which, cut] = GetParam();
    const QByteArray whole = fixture(which);
    // The whole file must decode first. Otherwise a broken fixture would also give NotAPicture
    // when cut, and the test would pass for the wrong reason.
    ASSERT_NO_THROW(decode(which, whole));
    const QByteArray part = whole.left(cutLength(cut, whole.size()));
    EXPECT_EQ(errorOf([&] { decode(which, part); }), ErrorCode::NotAPicture);
}

// Combines every fixture with every cut, 5 · 4 = 20 tests.
INSTANTIATE_TEST_SUITE_P(
    Cuts, CutFile,
    ::testing::Combine(::testing::Values(Fixture::BaselineJpeg, Fixture::ProgressiveJpeg, Fixture::LargeProgressiveJpeg,
                                         Fixture::Gif, Fixture::InterlacedGif),
                       ::testing::Values(Cut::After10Bytes, Cut::At40Percent, Cut::At75Percent, Cut::LastTwoBytes)),
    cutFileName);

Picture decodeJpegFull(QByteArrayView data)
{
    return codecs::decodeJpeg(data, QSize());
}

Picture decodeGifFull(QByteArrayView data)
{
    return codecs::decodeGif(data, QSize());
}

QByteArray jpegWithBytesBeforeTables()
{
    QByteArray jpeg = jpegOf(busy(QSize(32, 32)));
    // The zeros land where the previous segment ends and the quantisation table's marker should
    // begin. libjpeg by itself skips such bytes with a mere warning, so the refusal has to come
    // from treating that as an error.
    return jpeg.insert(markerAt(jpeg, {0xDB}), QByteArray(2, '\0'));
}

QByteArray jpegWithMarkerInsideScan()
{
    QByteArray jpeg = jpegOf(busy(QSize(32, 32)));
    const qsizetype scan = markerAt(jpeg, {0xDA});
    // Halfway between the scan header and the end of the file lies entropy-coded data. FF D3 is a
    // restart marker there, not a pixel value: a data byte FF would be followed by 00.
    return jpeg.insert((scan + jpeg.size()) / 2, QByteArray("\xFF\xD3", 2));
}

QByteArray gifWithoutColourMap()
{
    QByteArray gif = gifOf({2, 2}, {kRed, kBlue}, {{QRect(0, 0, 2, 2), {0, 1, 1, 0}}});
    // Byte 10 holds the screen descriptor's flags, behind the 6-byte signature and the two 16-bit
    // sizes. The map's six bytes must go along with the flag, or they would be read as the next
    // record and the file refused for another reason.
    gif[10] = char(quint8(gif[10]) & 0x7F); // no global map flag
    return gif.remove(13, 3 * 2);
}

QByteArray gifWithWrongControlBlock()
{
    // The transparent index 1 makes the writer put a graphic control extension before the image.
    QByteArray gif = gifOf({2, 2}, {kRed, kBlue}, {{QRect(0, 0, 2, 2), {0, 1, 1, 0}, {}, 1}});
    const qsizetype control = imageDescriptorAt(2); // the extension comes where the image would
    // Confirms that the offset really hits the extension's block length, two bytes behind its
    // introducer and label.
    EXPECT_EQ(quint8(gif[control + 2]), 4);
    // One data byte is removed to match the shortened length, so the blocks still line up and only
    // the size of the control block is wrong.
    gif[control + 2] = 3;
    return gif.remove(control + 3, 1);
}

QByteArray gifWithEmptyImage()
{
    QByteArray gif = gifOf({2, 2}, {kRed, kBlue}, {{QRect(0, 0, 2, 2), {0, 1, 1, 0}}});
    const qsizetype image = imageDescriptorAt(2);
    // The descriptor starts with its separator byte and two 16-bit positions, so the width is at 5
    // and the height at 7. The height stays 2: one empty side is enough.
    gif[image + 5] = 0; // width 0
    gif[image + 6] = 0;
    return gif;
}

// A file of a 16 × 16 picture whose header claims a far larger square. It stays small and quick to
// make, and the limits can be tested without memory for the claimed size, as long as they are
// applied from the header.
QByteArray hugeJpeg(quint16 side, bool progressive, bool fullChroma = false)
{
    return withFrameSize(jpegOf(busy(QSize(16, 16)), {.progressive = progressive, .fullChroma = fullChroma}), side,
                         side);
}

QByteArray hugeGifScreen()
{
    // Bytes 6 to 9 are the screen's width and height, which become 65535 each. The image itself
    // remains 2 × 2 in the top left corner.
    return gifOf({2, 2}, {kRed, kBlue}, {{QRect(0, 0, 2, 2), {0, 1, 1, 0}}}).replace(6, 4, QByteArray(4, '\xFF'));
}

QByteArray hugeGifFrame()
{
    QByteArray gif = gifOf({2, 2}, {kRed, kBlue}, {{QRect(0, 0, 2, 2), {0, 1, 1, 0}}});
    // Here the screen stays 2 × 2 and the image's own width and height become 65535, with data for
    // only four pixels behind them.
    return gif.replace(imageDescriptorAt(2) + 5, 4, QByteArray(4, '\xFF'));
}

// `colours` indices in vertical stripes, each a pixel wide, with a twist
// every row: enough distinct runs to fill an LZW table.
std::vector<quint16> stripes(QSize size, int colours)
{
    std::vector<quint16> pixels;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            pixels.push_back(quint16((x * 7 + y * 13 + (x * y) % 5) % colours));
    return pixels;
}

// A 1 × 1 GIF at code size 9: after its clear code (512, 10 bits) comes
// 600, which no table holds yet (the next entry is 514).
QByteArray gifWithCodeNotInTable()
{
    QByteArray gif = wideCodeGif({1, 1}, {kRed, kBlue}, {0}, {.minimumCodeSize = 9});
    const qsizetype data = 6 + 7 + 2 * 3 + 10 + 1;                     // header, screen, map, descriptor, code size
    return gif.left(data) + QByteArray("\x03\x00\x62\x09\x00\x3B", 6); // 512 | 600 << 10
}

const auto probeJpeg = [](QByteArrayView data) { codecs::probeJpeg(data); };
const auto thumbnailJpeg = [](QByteArrayView data) { codecs::decodeJpeg(data, kThumbnail); };
const auto fullJpeg = [](QByteArrayView data) { codecs::decodeJpeg(data, QSize()); };
// A frame whose pixels each span only a few 4:2:0 chroma blocks of the
// pictures below: their chroma keeps every coefficient even at 1/8.
const QSize kLargeFrame(1000, 1000);
const auto largeFrameJpeg = [](QByteArrayView data) { codecs::decodeJpeg(data, kLargeFrame); };
const auto fullGif = [](QByteArrayView data) { codecs::decodeGif(data, QSize()); };

// Files a decoder must refuse, each with its error: NotAPicture for a
// damaged file, Limit for one beyond what a decode may take.
struct RefusalCase {
    const char *name;
    ErrorCode expected;
    // A function rather than the bytes, so that a fixture is built while its own test runs and a
    // failure inside it is reported there.
    std::function<QByteArray()> data;
    // Returns nothing, yet functions returning a Picture fit as well: std::function discards their
    // result.
    std::function<void(QByteArrayView)> call;
};

class Refused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refused, WithItsError)
{
    // Built outside errorOf(), so that an error while making the fixture isn't mistaken for the
    // decoder's refusal.
    const QByteArray data = GetParam().data();
    EXPECT_EQ(errorOf([&] { GetParam().call(data); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    ::testing::Values(
        RefusalCase{"EmptyJpeg", ErrorCode::NotAPicture, [] { return QByteArray(); }, decodeJpegFull},
        RefusalCase{"JpegWithoutStartMarker", ErrorCode::NotAPicture, [] { return jpegOf(busy(QSize(32, 32))).mid(2); },
                    decodeJpegFull},
        RefusalCase{"JpegBytesBeforeAMarker", ErrorCode::NotAPicture, jpegWithBytesBeforeTables, decodeJpegFull},
        RefusalCase{"JpegMarkerInsideTheScan", ErrorCode::NotAPicture, jpegWithMarkerInsideScan, decodeJpegFull},
        RefusalCase{"JpegZeroWidth", ErrorCode::NotAPicture,
                    [] { return withFrameSize(jpegOf(busy(QSize(32, 32))), 0, 32); }, decodeJpegFull},
        RefusalCase{"JpegProbedWhenCut", ErrorCode::NotAPicture, [] { return jpegOf(busy(QSize(32, 32))).left(100); },
                    [](QByteArrayView data) {
                        return Picture{codecs::probeJpeg(data), {}};
                    }},
        RefusalCase{"EmptyGif", ErrorCode::NotAPicture, [] { return QByteArray(); }, decodeGifFull},
        RefusalCase{"NoGifSignature", ErrorCode::NotAPicture, [] { return QByteArray("GIX89a\2\0\2\0\0\0\0;", 14); },
                    decodeGifFull},
        RefusalCase{
            "GifScreenOfZeroSize", ErrorCode::NotAPicture,
            [] {
                return gifOf({2, 2}, {kRed}, {{QRect(0, 0, 2, 2), {0, 0, 0, 0}}}).replace(6, 4, QByteArray(4, '\0'));
            },
            decodeGifFull},
        RefusalCase{"GifWithoutImage", ErrorCode::NotAPicture,
                    [] {
                        return gifOf({2, 2}, {kRed, kBlue}, {});
                    },
                    decodeGifFull},
        RefusalCase{"GifUnknownRecord", ErrorCode::NotAPicture,
                    [] {
                        return gifOf({2, 2}, {kRed, kBlue}, {{QRect(0, 0, 2, 2), {0, 1, 1, 0}}})
                            .replace(imageDescriptorAt(2), 1, "X");
                    },
                    decodeGifFull},
        RefusalCase{"GifWithoutColourMap", ErrorCode::NotAPicture, gifWithoutColourMap, decodeGifFull},
        RefusalCase{"GifPixelOutsideTheColourMap", ErrorCode::NotAPicture,
                    [] {
                        return gifOf({2, 2}, {kRed, kBlue}, {{QRect(0, 0, 2, 2), {0, 1, 3, 0}}});
                    },
                    decodeGifFull},
        RefusalCase{"GifControlBlockOfWrongLength", ErrorCode::NotAPicture, gifWithWrongControlBlock, decodeGifFull},
        RefusalCase{"GifEmptyFirstImage", ErrorCode::NotAPicture, gifWithEmptyImage, decodeGifFull},
        // Codes wider than giflib takes, decoded by our own step.
        RefusalCase{"GifWideCodePixelOutsideTheColourMap", ErrorCode::NotAPicture,
                    [] {
                        return wideCodeGif({2, 1}, {kRed, kBlue}, {0, 300}, {.minimumCodeSize = 9});
                    },
                    decodeGifFull},
        RefusalCase{
            "GifWideCodesCutShort", ErrorCode::NotAPicture,
            [] {
                return wideCodeGif({64, 64}, {kRed, kBlue}, stripes({64, 64}, 2), {.minimumCodeSize = 10}).chopped(40);
            },
            decodeGifFull},
        RefusalCase{"GifWideCodesEndingEarly", ErrorCode::NotAPicture,
                    [] {
                        return wideCodeGif({4, 4}, {kRed, kBlue}, {0, 1, 1, 0}, {.minimumCodeSize = 11});
                    },
                    decodeGifFull},
        RefusalCase{"GifWideCodeNotInTheTable", ErrorCode::NotAPicture, gifWithCodeNotInTable, decodeGifFull},
        // GIF's codes are at most 12 bits: a minimum code size of 12 is no GIF.
        RefusalCase{
            "GifCodeSize12", ErrorCode::NotAPicture,
            [] {
                return wideCodeGif({2, 1}, {kRed, kBlue}, {0, 1}, {.minimumCodeSize = 11}).replace(29, 1, "\x0C");
            },
            decodeGifFull},
        RefusalCase{"JpegSide65535Probed", ErrorCode::Limit, [] { return hugeJpeg(65535, false); }, probeJpeg},
        RefusalCase{"JpegSide65535Thumbnail", ErrorCode::Limit, [] { return hugeJpeg(65535, false); }, thumbnailJpeg},
        RefusalCase{"JpegSide65535FullSize", ErrorCode::Limit, [] { return hugeJpeg(65535, false); }, fullJpeg},
        RefusalCase{"ProgressiveJpegSide65535Probed", ErrorCode::Limit, [] { return hugeJpeg(65535, true); },
                    probeJpeg},
        RefusalCase{"ProgressiveJpegSide65535Thumbnail", ErrorCode::Limit, [] { return hugeJpeg(65535, true); },
                    thumbnailJpeg},
        // Within libjpeg's own 65500 pixels, beyond our memory.
        RefusalCase{"JpegSide65000AtFullWidth", ErrorCode::Limit, [] { return hugeJpeg(65000, false); },
                    [](QByteArrayView data) {
                        codecs::decodeJpeg(data, {65000, 98});
                    }},
        RefusalCase{"JpegSide30000FullSize", ErrorCode::Limit, [] { return hugeJpeg(30000, false); }, fullJpeg},
        RefusalCase{"ProgressiveJpegCoefficientsForALargeFrame", ErrorCode::Limit, [] { return hugeJpeg(30000, true); },
                    largeFrameJpeg},
        // Just beyond the 512 MiB of coefficients a progressive decode may
        // keep. At full size every coefficient: 3 · 1183² blocks of 128
        // bytes at 4:4:4. At 1/8 for a large frame the luma's DC
        // coefficients alone, 2844² blocks of 2 bytes and a window of 10
        // block rows, and all of the chroma's, 2 · 1422² blocks of 128
        // bytes at 4:2:0. (For a thumbnail the chroma keeps its DC
        // coefficients alone too, and no 4:2:0 picture libjpeg opens is
        // beyond the budget.)
        RefusalCase{"ProgressiveJpeg444AtFullSizeJustBeyondItsMemory", ErrorCode::Limit,
                    [] { return hugeJpeg(9464, true, true); }, fullJpeg},
        RefusalCase{"ProgressiveJpeg420ForALargeFrameJustBeyondItsMemory", ErrorCode::Limit,
                    [] { return hugeJpeg(22752, true); }, largeFrameJpeg},
        RefusalCase{"JpegOfTooManyScans", ErrorCode::Limit,
                    [] { return jpegOf(busy(QSize(16, 16)), {.scans = scanPerCoefficientBit(3)}); }, thumbnailJpeg},
        // Within GIF's own limits, but a frame that large is not made.
        RefusalCase{"GifScreen65535AtItsOwnSize", ErrorCode::Limit, hugeGifScreen, fullGif}),
    [](const auto &info) { return std::string(info.param.name); });

// GIF's own limits are its 16-bit sizes: any screen and first image decode
// into a frame, whatever they claim.
TEST(GifLimits, TheLargestScreenConvertsToAFrame)
{
    EXPECT_EQ(codecs::probeGif(hugeGifScreen()), QSize(65535, 65535));
    const Picture picture = codecs::decodeGif(hugeGifScreen(), kThumbnail);
    EXPECT_EQ(picture.size, QSize(65535, 65535));
    ASSERT_EQ(picture.image.size(), kThumbnail);
    // The 2 × 2 image is far less than half of the top left frame pixel.
    EXPECT_EQ(picture.image.pixel(0, 0), kClear);
}

TEST(GifLimits, TheLargestFirstImageIsReadUntilItsDataEnds)
{
    EXPECT_EQ(codecs::probeGif(hugeGifFrame()), QSize(2, 2));
    EXPECT_EQ(errorOf([] { codecs::decodeGif(hugeGifFrame(), kThumbnail); }), ErrorCode::NotAPicture);
}

TEST(JpegLimits, ProbeAcceptsALargePictureThatShrinksOnLoad)
{
    EXPECT_EQ(codecs::probeJpeg(hugeJpeg(30000, false)), QSize(30000, 30000));
}

// One MCU a side fewer than the pictures refused above; at 1/8 for the
// smallest frame every component keeps its DC coefficients alone, within
// the budget at any side libjpeg opens (65500), 4:2:0 among them.
TEST(JpegLimits, ProgressiveJpegJustWithinItsMemoryIsProbed)
{
    EXPECT_EQ(codecs::probeJpeg(hugeJpeg(9456, true, true)), QSize(9456, 9456));
    EXPECT_EQ(codecs::probeJpeg(hugeJpeg(22736, true)), QSize(22736, 22736));
    EXPECT_EQ(codecs::probeJpeg(hugeJpeg(65500, true, true)), QSize(65500, 65500));
    EXPECT_EQ(codecs::probeJpeg(hugeJpeg(30000, true, true)), QSize(30000, 30000));
    EXPECT_EQ(codecs::probeJpeg(hugeJpeg(30000, true)), QSize(30000, 30000));
    EXPECT_EQ(codecs::probeJpeg(hugeJpeg(65500, true)), QSize(65500, 65500));
}

// The refusal gives what this decode would keep, not what a decode at
// full size would: a 30000 × 30000 4:2:0 picture at 1/8 for a large frame
// keeps 3750² luma DC coefficients and a window (33 MB) and all of
// 2 · 1875² chroma blocks (900 MB), 890 MiB; at full size all of its
// blocks, 2575 MiB. For a thumbnail, whose pixels each span 19 chroma
// blocks a side, the chroma keeps its DC coefficients alone: it is within
// the budget, and only found damaged (its scans are of 16 × 16 pixels).
TEST(JpegLimits, ARefusalGivesWhatThisDecodeWouldKeep)
{
    const QByteArray jpeg = hugeJpeg(30000, true);
    const auto textOf = [&](QSize frame) {
        try {
            codecs::decodeJpeg(jpeg, frame);
        } catch (const platform::Error &e) {
            return e.text();
        }
        return QString();
    };
    EXPECT_TRUE(textOf(kLargeFrame).contains(QStringLiteral("keeps 890 MiB of coefficients")))
        << qPrintable(textOf(kLargeFrame));
    EXPECT_TRUE(textOf(kThumbnail).contains(QStringLiteral("damaged"))) << qPrintable(textOf(kThumbnail));
    EXPECT_TRUE(textOf(QSize()).contains(QStringLiteral("keeps 2575 MiB of coefficients")))
        << qPrintable(textOf(QSize()));
}

TEST(JpegLimits, ManyScansUnderTheLimitDecode)
{
    const std::vector<jpeg_scan_info> scans = scanPerCoefficientBit(1);
    ASSERT_EQ(scans.size(), 704u);
    const QByteArray jpeg =
        jpegOf(flat(QSize(16, 16), qRgb(90, 90, 90)), {.kind = JpegKind::Grayscale, .scans = scans});
    const QRgb mean = colours::meanColour(codecs::decodeJpeg(jpeg, QSize()).image, Rounding::Down).rgba();
    EXPECT_TRUE(nearColour(mean, qRgb(90, 90, 90), 6, Alpha::WithinTolerance));
}

// Our own LZW encoder's GIFs at every minimum code size give what giflib's
// own file of the same pixels gives: at 8 through giflib (which checks the
// encoder), above 8 through our own decoding step. The table fills, and
// then starts anew or stays full, as the encoder chooses.
struct WideCodeCase {
    const char *name;
    WideCodes codes;
};

class GifWideCodes : public ::testing::TestWithParam<WideCodeCase> {};

TEST_P(GifWideCodes, DecodeAsGiflibsOwnFile)
{
    const WideCodes codes = GetParam().codes;
    const QSize size(100, 100);
    const std::vector<quint16> stored = stripes(size, 200);
    std::vector<QRgb> colours;
    for (int i = 0; i < 200; ++i)
        colours.push_back(qRgb(i, 255 - i, (i * 37) % 256));
    // giflib takes the rows in display order and stores them interlaced itself.
    std::vector<GifPixelType> shown(stored.size());
    int row = 0;
    for (const auto &[first, step] : codes.interlaced ? std::vector<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 4}, {1, 2}}
                                                      : std::vector<std::pair<int, int>>{{0, 1}})
        for (int y = first; y < size.height(); y += step, ++row)
            std::copy_n(stored.begin() + row * size.width(), size.width(), shown.begin() + y * size.width());
    const QImage expected =
        codecs::decodeGif(gifOf(size, colours, {{QRect(QPoint(0, 0), size), shown, {}, -1, codes.interlaced}}), QSize())
            .image;
    const QByteArray wide = wideCodeGif(size, colours, stored, codes);
    EXPECT_EQ(codecs::decodeGif(wide, QSize()).image, expected);
    EXPECT_EQ(codecs::decodeGif(wide, kThumbnail).image,
              codecs::decodeGif(gifOf(size, colours, {{QRect(QPoint(0, 0), size), shown, {}, -1, codes.interlaced}}),
                                kThumbnail)
                  .image);
}

INSTANTIATE_TEST_SUITE_P(
    CodeSizes, GifWideCodes,
    ::testing::Values(WideCodeCase{"EightBitsThroughGiflib", {.minimumCodeSize = 8}},
                      WideCodeCase{"EightBitsTableStaysFull", {.minimumCodeSize = 8, .clearWhenFull = false}},
                      WideCodeCase{"NineBits", {.minimumCodeSize = 9}},
                      WideCodeCase{"NineBitsTableStaysFull", {.minimumCodeSize = 9, .clearWhenFull = false}},
                      WideCodeCase{"TenBitsInterlaced", {.minimumCodeSize = 10, .interlaced = true}},
                      WideCodeCase{"ElevenBits", {.minimumCodeSize = 11}},
                      WideCodeCase{"ElevenBitsTableStaysFull", {.minimumCodeSize = 11, .clearWhenFull = false}}),
    [](const auto &info) { return std::string(info.param.name); });

// `size` is that of the screen, not of the first image. `pixels` lists only the points worth
// checking. `format` is RGB32 in the rows where the first frame covers the screen with opaque
// pixels, and premultiplied ARGB in those where some of it stays clear.
struct GifCase {
    const char *name;
    std::function<QByteArray()> data;
    QSize size;
    QImage::Format format;
    std::vector<std::pair<QPoint, QRgb>> pixels;
};

class GifPicture : public ::testing::TestWithParam<GifCase> {};

TEST_P(GifPicture, ShowsItsFirstFrameOnItsScreen)
{
    const GifCase &row = GetParam();
    const QByteArray gif = row.data();
    const Picture picture = codecs::decodeGif(gif, QSize());
    EXPECT_EQ(codecs::probeGif(gif), row.size);
    EXPECT_EQ(picture.size, row.size);
    ASSERT_EQ(picture.image.size(), row.size);
    EXPECT_EQ(picture.image.format(), row.format);
    for (const auto &[point, colour] : row.pixels)
        EXPECT_EQ(picture.image.pixel(point), colour) << "at " << point.x() << ", " << point.y();
}

// Column 0 of greyFrame() holds index y · 16, which greyMap() turns into the same grey. Eleven
// rows reach all four interlace passes, stored in the order 0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9. Left
// in that order, the second row would show grey 128 instead of 16.
std::vector<std::pair<QPoint, QRgb>> interlacedRows()
{
    std::vector<std::pair<QPoint, QRgb>> rows;
    for (int y = 0; y < 11; ++y)
        rows.emplace_back(QPoint(0, y), qRgb(y * 16, y * 16, y * 16));
    return rows;
}

const auto kPremultiplied = QImage::Format_ARGB32_Premultiplied;

INSTANTIATE_TEST_SUITE_P(
    Frames, GifPicture,
    ::testing::Values(
        GifCase{"KnownColours",
                [] {
                    return gifOf({2, 2}, {kRed, kGreen, kBlue, kWhite}, {{QRect(0, 0, 2, 2), {0, 1, 2, 3}}});
                },
                {2, 2},
                QImage::Format_RGB32,
                {{{0, 0}, kRed}, {{1, 0}, kGreen}, {{0, 1}, kBlue}, {{1, 1}, kWhite}}},
        GifCase{"InterlacedRowsInPlace",
                [] {
                    return gifOf({3, 11}, greyMap(), {greyFrame({3, 11}, true)});
                },
                {3, 11},
                QImage::Format_RGB32,
                interlacedRows()},
        GifCase{"TransparentIndex",
                [] {
                    return gifOf({2, 2}, {kRed, kGreen, kBlue, kWhite}, {{QRect(0, 0, 2, 2), {0, 1, 2, 1}, {}, 1}});
                },
                {2, 2},
                kPremultiplied,
                {{{0, 0}, kRed}, {{1, 0}, kClear}, {{0, 1}, kBlue}, {{1, 1}, kClear}}},
        GifCase{"FrameInsideALargerScreen",
                [] {
                    return gifOf({6, 4}, {kRed, kBlue}, {{QRect(2, 1, 2, 2), {0, 1, 1, 0}}});
                },
                {6, 4},
                kPremultiplied,
                {{{2, 1}, kRed},
                 {{3, 1}, kBlue},
                 {{2, 2}, kBlue},
                 {{3, 2}, kRed},
                 {{0, 0}, kClear},
                 {{5, 3}, kClear},
                 {{1, 1}, kClear},
                 {{4, 2}, kClear}}},
        GifCase{"FramePastTheScreenIsClipped",
                [] {
                    return gifOf({3, 3}, {kRed, kBlue}, {{QRect(2, 2, 4, 4), std::vector<GifPixelType>(16, 1)}});
                },
                {3, 3},
                kPremultiplied,
                {{{2, 2}, kBlue}, {{1, 2}, kClear}, {{2, 1}, kClear}}},
        GifCase{"FrameWhollyOffTheScreen",
                [] {
                    return gifOf({3, 3}, {kRed, kBlue}, {{QRect(5, 0, 2, 2), {1, 1, 1, 1}}});
                },
                {3, 3},
                kPremultiplied,
                {{{2, 0}, kClear}, {{0, 0}, kClear}}},
        GifCase{"LocalColourMapFirst",
                [] {
                    return gifOf({2, 1}, {kBlack, kBlack}, {{QRect(0, 0, 2, 1), {0, 1}, {kYellow, kGreen}}});
                },
                {2, 1},
                QImage::Format_RGB32,
                {{{0, 0}, kYellow}, {{1, 0}, kGreen}}},
        GifCase{"LocalColourMapWithoutGlobal",
                [] {
                    return gifOf({2, 1}, {}, {{QRect(0, 0, 2, 1), {1, 0}, {kYellow, kGreen}}});
                },
                {2, 1},
                QImage::Format_RGB32,
                {{{0, 0}, kGreen}, {{1, 0}, kYellow}}},
        GifCase{"OnlyTheFirstFrame",
                [] {
                    return gifOf({2, 2}, {kRed, kBlue},
                                 {{QRect(0, 0, 2, 2), {0, 0, 0, 0}}, {QRect(0, 0, 2, 2), {1, 1, 1, 1}}});
                },
                {2, 2},
                QImage::Format_RGB32,
                {{{0, 0}, kRed}, {{1, 1}, kRed}}},
        GifCase{"LaterFramesAreNotRead",
                [] {
                    const QByteArray gif = gifOf(
                        {2, 2}, {kRed, kBlue}, {{QRect(0, 0, 2, 2), {0, 0, 0, 0}}, {QRect(0, 0, 2, 2), {1, 1, 1, 1}}});
                    return gif.left(gif.size() - 4);
                },
                {2, 2},
                QImage::Format_RGB32,
                {{{0, 0}, kRed}}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
