// The one scaler: a picture area-averaged into its frame while it decodes,
// whatever order its rows come in.

#include "codecs/decoders.h"
#include "codecs/frame_accumulator.h"
#include "support/colours.h"
#include "support/in_memory.h"
#include "support/pictures.h"
#include "support/printers.h"

#include <QImage>
#include <QRandomGenerator>
#include <QtEndian>

#include <gtest/gtest.h>

#if defined(Q_OS_LINUX)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using codecs::FrameAccumulator;

// Premultiplied pixels of every opacity, the same on every run.
QImage noise(QSize size, quint32 seed, bool opaque)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QRandomGenerator random(seed);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const QRgb p = random.generate();
            line[x] = opaque ? p | 0xFF000000 : qPremultiply(p);
        }
    }
    return image;
}

const QRgb *row(const QImage &image, int y)
{
    return reinterpret_cast<const QRgb *>(image.constScanLine(y));
}

QImage accumulate(const QImage &picture, QSize frame, const std::vector<int> &rowOrder)
{
    FrameAccumulator accumulator(picture.size(), frame);
    for (const int y : rowOrder)
        accumulator.addRow(y, row(picture, y));
    return accumulator.frame(false);
}

std::vector<int> topDown(int rows)
{
    std::vector<int> order(size_t(rows), 0);
    std::iota(order.begin(), order.end(), 0);
    return order;
}

// Adds the rows of `picture` bottom-up, each in pieces of 1 to 7 pixels,
// the last one first.
void addInPieces(FrameAccumulator &accumulator, const QImage &picture)
{
    for (int y = picture.height() - 1; y >= 0; --y) {
        std::vector<std::pair<int, int>> spans;
        for (int x = 0; x < picture.width();) {
            const int count = std::min(1 + (x * 7 + y) % 7, picture.width() - x);
            spans.emplace_back(x, count);
            x += count;
        }
        for (auto span = spans.rbegin(); span != spans.rend(); ++span)
            accumulator.addSpan(y, span->first, row(picture, y) + span->first, span->second);
    }
}

// The largest difference of any channel of any pixel.
int apart(const QImage &a, const QImage &b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            for (int shift = 0; shift < 32; shift += 8)
                worst =
                    std::max(worst, std::abs(int(row(a, y)[x] >> shift & 0xFF) - int(row(b, y)[x] >> shift & 0xFF)));
    return worst;
}

struct Scaling {
    const char *row;
    QSize picture;
    QSize frame;
    friend void PrintTo(const Scaling &c, std::ostream *out) { *out << c.row; }
};

class Scaler : public testing::TestWithParam<Scaling> {};

TEST_P(Scaler, GivesExactlyTheFrame)
{
    const QImage frame =
        accumulate(noise(GetParam().picture, 1, false), GetParam().frame, topDown(GetParam().picture.height()));
    EXPECT_EQ(frame.size(), GetParam().frame);
    EXPECT_EQ(frame.format(), QImage::Format_ARGB32_Premultiplied);
}

// Bottom-up, interlaced, shuffled, or in pieces of rows: the same sums.
TEST_P(Scaler, DoesNotDependOnTheOrderOfRowsOrPieces)
{
    const QImage picture = noise(GetParam().picture, 2, false);
    const std::vector<int> order = topDown(picture.height());
    const QImage expected = accumulate(picture, GetParam().frame, order);

    std::vector<int> reversed(order.rbegin(), order.rend());
    EXPECT_EQ(accumulate(picture, GetParam().frame, reversed), expected);
    std::vector<int> shuffled = order;
    std::shuffle(shuffled.begin(), shuffled.end(), *QRandomGenerator::global());
    EXPECT_EQ(accumulate(picture, GetParam().frame, shuffled), expected);

    FrameAccumulator pieces(picture.size(), GetParam().frame);
    addInPieces(pieces, picture);
    EXPECT_EQ(pieces.frame(false), expected);
}

// Every frame pixel covers the same share of the picture, so the frame's
// mean is the picture's, but for the rounding of each pixel. Rounded to
// nearest, those errors cancel out over the frame's thousands of pixels:
// a scaler that truncates (as Qt's smooth scaling and ImageMagick 6's
// -depth 8 do) comes out 0.5 low, one that rounds twice 0.5 high.
TEST_P(Scaler, KeepsTheMeanColourWithoutBias)
{
    const QImage picture = noise(GetParam().picture, 3, false);
    // Of the premultiplied channels, as stored.
    const colours::ChannelMeans before = colours::channelMeans(picture);
    const colours::ChannelMeans after =
        colours::channelMeans(accumulate(picture, GetParam().frame, topDown(picture.height())));
    EXPECT_NEAR(after.red, before.red, 0.05);
    EXPECT_NEAR(after.green, before.green, 0.05);
    EXPECT_NEAR(after.blue, before.blue, 0.05);
    EXPECT_NEAR(after.alpha, before.alpha, 0.05);
}

// A flat picture gives its own colour exactly, at every level and
// opacity, whatever the frame, and with its last pixels cut by its edge.
TEST_P(Scaler, GivesAFlatPicturesOwnColourExactly)
{
    const Scaling &c = GetParam();
    for (const int numerator : {8, 6}) {
        for (int level = 0; level < 256; level += 5) {
            const QRgb colour = qPremultiply(qRgba(level, 255 - level, level / 2, 255 - level / 3));
            FrameAccumulator accumulator(c.picture, numerator, 8, c.frame);
            const QSize source = accumulator.sourceSize();
            const std::vector<QRgb> flat(size_t(source.width()), colour);
            for (int y = 0; y < source.height(); ++y)
                accumulator.addRow(y, flat.data());
            const QImage frame = accumulator.frame(false);
            for (int y = 0; y < frame.height(); ++y)
                for (int x = 0; x < frame.width(); ++x)
                    ASSERT_EQ(row(frame, y)[x], colour) << "level " << level << " at " << x << ", " << y;
        }
    }
}

const std::vector<Scaling> kReductions = {
    {"photo_to_thumbnail", {640, 480}, {98, 98}}, {"odd_sizes", {197, 101}, {98, 98}},
    {"one_pixel_larger", {99, 99}, {98, 98}},     {"same_size", {98, 98}, {98, 98}},
    {"to_another_frame", {640, 480}, {37, 23}},
};
const std::vector<Scaling> kEnlargements = {
    {"one_wide_row", {5000, 1}, {98, 98}},
    {"one_tall_column", {1, 3000}, {98, 98}},
    {"enlarged", {40, 30}, {98, 98}},
    {"one_pixel", {1, 1}, {98, 98}},
};
const auto kRowName = [](const auto &info) { return std::string(info.param.row); };

INSTANTIATE_TEST_SUITE_P(Reductions, Scaler, testing::ValuesIn(kReductions), kRowName);
INSTANTIATE_TEST_SUITE_P(Enlargements, Scaler, testing::ValuesIn(kEnlargements), kRowName);

// Qt's smooth scaling averages areas too when it reduces (it interpolates
// when it enlarges): the two agree to within 1 in each channel, Qt's
// means truncated where ours are rounded.
class QtAgreement : public testing::TestWithParam<Scaling> {};

TEST_P(QtAgreement, WithinOneOfQtsSmoothScaling)
{
    const Scaling &c = GetParam();
    const QImage picture = noise(c.picture, 4, false);
    const QImage qts = picture.scaled(c.frame, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LE(apart(accumulate(picture, c.frame, topDown(picture.height())), qts), 1);
}

INSTANTIATE_TEST_SUITE_P(Reductions, QtAgreement, testing::ValuesIn(kReductions), kRowName);

QRgb grey(int level)
{
    return qRgb(level, level, level);
}

// A picture shorter than its frame along an axis is interpolated along it
// as a drawing surface's bilinear filter does, and area-averaged along the
// other: compared with a reference worked out in doubles, pixel centres
// aligned ((c + 1/2) · P / C − 1/2) and clamped at the edges. The integer
// weights are exact, so the two differ only where the reference rounds a
// mean that lies within its own error of a half: by at most 1 a channel.
struct Smoothing {
    const char *row;
    QImage picture;
    QSize frame;
    friend void PrintTo(const Smoothing &c, std::ostream *out) { *out << c.row; }
};

// Each frame pixel's weights along one axis, in doubles.
std::vector<std::vector<double>> referenceWeights(int pixels, int cells)
{
    std::vector<std::vector<double>> weights(size_t(cells), std::vector<double>(size_t(pixels), 0.0));
    for (int c = 0; c < cells; ++c) {
        if (pixels < cells) {
            const double at = std::clamp((c + 0.5) * pixels / cells - 0.5, 0.0, double(pixels - 1));
            const int left = int(std::floor(at));
            const int right = std::min(left + 1, pixels - 1);
            weights[size_t(c)][size_t(left)] += 1.0 - (at - left);
            weights[size_t(c)][size_t(right)] += at - left;
        } else {
            // The share of each source pixel in [c, c + 1) · pixels / cells.
            const double from = double(c) * pixels / cells, to = double(c + 1) * pixels / cells;
            for (int i = int(from); i < pixels && i < to; ++i)
                weights[size_t(c)][size_t(i)] = (std::min(to, i + 1.0) - std::max(from, double(i))) / (to - from);
        }
    }
    return weights;
}

QImage smoothReference(const QImage &picture, QSize frame)
{
    const auto across = referenceWeights(picture.width(), frame.width());
    const auto down = referenceWeights(picture.height(), frame.height());
    QImage image(frame, QImage::Format_ARGB32_Premultiplied);
    for (int cy = 0; cy < frame.height(); ++cy)
        for (int cx = 0; cx < frame.width(); ++cx) {
            double sums[4] = {};
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width() && down[size_t(cy)][size_t(y)] != 0.0; ++x) {
                    const double w = across[size_t(cx)][size_t(x)] * down[size_t(cy)][size_t(y)];
                    if (w == 0.0)
                        continue;
                    for (int k = 0; k < 4; ++k)
                        sums[k] += w * (row(picture, y)[x] >> (8 * k) & 0xFF);
                }
            QRgb p = 0;
            for (int k = 0; k < 4; ++k)
                p |= QRgb(std::lround(sums[k])) << (8 * k);
            reinterpret_cast<QRgb *>(image.scanLine(cy))[cx] = p;
        }
    return image;
}

QImage checkerboard(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    return image;
}

QImage onePixel()
{
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    image.setPixel(0, 0, qPremultiply(qRgba(200, 100, 50, 180)));
    return image;
}

class SmoothEnlargement : public testing::TestWithParam<Smoothing> {};

TEST_P(SmoothEnlargement, MatchesABilinearReference)
{
    const Smoothing &c = GetParam();
    const QImage expected = smoothReference(c.picture, c.frame);
    EXPECT_LE(apart(accumulate(c.picture, c.frame, topDown(c.picture.height())), expected), 1);
    FrameAccumulator pieces(c.picture.size(), c.frame);
    addInPieces(pieces, c.picture);
    EXPECT_LE(apart(pieces.frame(false), expected), 1);
}

INSTANTIATE_TEST_SUITE_P(Enlargements, SmoothEnlargement,
                         testing::Values(Smoothing{"checkerboard_10x10", checkerboard({10, 10}), {98, 98}},
                                         Smoothing{"one_pixel", onePixel(), {98, 98}},
                                         Smoothing{"narrow_97x300", noise({97, 300}, 10, false), {98, 98}},
                                         Smoothing{"wide_300x20", noise({300, 20}, 11, false), {98, 98}},
                                         Smoothing{"checkerboard_2x2_to_another_frame", checkerboard({2, 2}), {37, 5}}),
                         kRowName);

// Enlarged, a checkerboard's squares blend into each other: no frame pixel
// far from a square's centre keeps its pure black or white, as repeated
// pixels would.
TEST(SmoothEnlargement, SoftensTheEdgesOfACheckerboard)
{
    const QImage frame = accumulate(checkerboard({10, 10}), {98, 98}, topDown(10));
    int greys = 0;
    for (int y = 0; y < 98; ++y)
        for (int x = 0; x < 98; ++x) {
            const int level = qRed(frame.pixel(x, y));
            greys += level > 16 && level < 240;
        }
    EXPECT_GT(greys, 98 * 98 / 2);
}

// A source pixel across the edge of two frame pixels counts in each by the
// share of its area that lies there.
TEST(ScalerWeights, SplitAPixelAcrossTwoFramePixels)
{
    const QRgb three[] = {grey(30), grey(60), grey(90)};
    FrameAccumulator reduce(QSize(3, 1), QSize(2, 1));
    reduce.addRow(0, three);
    const QImage reduced = reduce.frame(true);
    EXPECT_EQ(reduced.pixel(0, 0), grey(40)); // (30 · 2 + 60) / 3
    EXPECT_EQ(reduced.pixel(1, 0), grey(80)); // (60 + 90 · 2) / 3

    // Enlarged, each frame pixel interpolates between the two source pixels
    // nearest its centre, those past the outer centres take the edge's.
    const QRgb two[] = {grey(30), grey(91)};
    FrameAccumulator enlarge(QSize(2, 1), QSize(3, 1));
    enlarge.addRow(0, two);
    const QImage enlarged = enlarge.frame(true);
    EXPECT_EQ(enlarged.pixel(0, 0), grey(30));
    EXPECT_EQ(enlarged.pixel(1, 0), grey(61)); // 60.5, rounded up
    EXPECT_EQ(enlarged.pixel(2, 0), grey(91));
}

// A picture its decoder has reduced already (by 1/2 here, as libjpeg
// does): 5 pixels come as 3, and the last, cut by the picture's edge,
// stands for half as much of it as the others, across and down alike.
TEST(ScalerWeights, ALastPixelCutByThePicturesEdgeCountsByItsShare)
{
    const QRgb three[] = {grey(10), grey(60), grey(110)};
    FrameAccumulator across(QSize(5, 1), 1, 2, QSize(2, 1));
    EXPECT_EQ(across.sourceSize(), QSize(3, 1));
    across.addRow(0, three);
    const QImage wide = across.frame(true);
    EXPECT_EQ(wide.pixel(0, 0), grey(20)); // (10 · 2 + 60 · 0.5) / 2.5
    EXPECT_EQ(wide.pixel(1, 0), grey(80)); // (60 · 1.5 + 110) / 2.5

    FrameAccumulator down(QSize(1, 5), 1, 2, QSize(1, 2));
    EXPECT_EQ(down.sourceSize(), QSize(1, 3));
    for (int y = 0; y < 3; ++y)
        down.addRow(y, three + y);
    const QImage tall = down.frame(true);
    EXPECT_EQ(tall.pixel(0, 0), grey(20));
    EXPECT_EQ(tall.pixel(0, 1), grey(80));
}

// The same with the last pixels cut by the picture's edge, reduced and
// enlarged.
TEST(ScalerWeights, ACutEdgeDoesNotDependOnTheOrderOfRowsOrPieces)
{
    for (const QSize frame : {QSize(98, 98), QSize(37, 300)}) {
        FrameAccumulator rows(QSize(203, 151), 6, 8, frame);
        const QImage picture = noise(rows.sourceSize(), 8, false);
        for (const int y : topDown(picture.height()))
            rows.addRow(y, row(picture, y));
        FrameAccumulator pieces(QSize(203, 151), 6, 8, frame);
        addInPieces(pieces, picture);
        EXPECT_EQ(pieces.frame(false), rows.frame(false)) << frame.width() << " × " << frame.height();
    }
}

TEST(ScalerWeights, SameSizeKeepsEveryPixel)
{
    const QImage picture = noise({31, 17}, 5, false);
    EXPECT_EQ(accumulate(picture, picture.size(), topDown(17)), picture);
}

// A source pixel's length and a frame pixel's, in the least whole units,
// for a picture `pixels` long reduced by `numerator` / 8 into `cells`.
std::pair<qint64, qint64> unitsOf(qint64 pixels, int numerator, qint64 cells)
{
    const qint64 sourceLength = 8 * cells, cellLength = pixels * numerator;
    const qint64 common = std::gcd(sourceLength, cellLength);
    return {sourceLength / common, cellLength / common};
}

// Along an axis where the picture is shorter than the frame, the frame
// pixels interpolate: a frame pixel's whole weight along it is 2 · cells,
// in units of 1 / (2 · cells) source pixel.
bool smooth(qint64 pixels, qint64 cells)
{
    return pixels < cells;
}

// A frame pixel's whole weight along one axis.
qint64 weightOf(qint64 pixels, int numerator, qint64 cells)
{
    return smooth(pixels, cells) ? 2 * cells : unitsOf(pixels, numerator, cells).second;
}

// How much source pixel i weighs in frame pixel c along one axis, worked
// out from scratch: the share of its area there, or, interpolated, the
// tent of two source pixels' width around the frame pixel's centre,
// clamped to the first and last pixel's centres.
struct AxisWeights {
    qint64 pixels, cells, sourceStep = 0, cellStep = 0;
    bool interpolated;

    AxisWeights(qint64 picturePixels, int numerator, qint64 frameCells, qint64 sourcePixels)
        : pixels(sourcePixels), cells(frameCells), interpolated(smooth(picturePixels, frameCells))
    {
        std::tie(sourceStep, cellStep) = unitsOf(picturePixels, numerator, frameCells);
    }
    // The source pixels that may weigh in frame pixel c: [first, last].
    std::pair<qint64, qint64> reach(qint64 c) const
    {
        if (interpolated) {
            const qint64 near = ((2 * c + 1) * pixels - cells) / (2 * cells);
            return {std::max<qint64>(near - 1, 0), std::min(near + 2, pixels - 1)};
        }
        return {c * cellStep / sourceStep, std::min(((c + 1) * cellStep - 1) / sourceStep, pixels - 1)};
    }
    quint64 operator()(qint64 i, qint64 c) const
    {
        if (interpolated) {
            const qint64 centre = std::clamp((2 * c + 1) * pixels - cells, qint64(0), 2 * cells * (pixels - 1));
            return quint64(std::max<qint64>(2 * cells - std::abs(centre - 2 * cells * i), 0));
        }
        const qint64 from = std::max(i * sourceStep, c * cellStep),
                     to = std::min({(i + 1) * sourceStep, (c + 1) * cellStep, cells * cellStep});
        return quint64(std::max<qint64>(to - from, 0));
    }
};

// An independent count of the same means, pixel by pixel in whole units of
// length, the frame pixels' weights worked out from scratch: `added` says
// which source pixels were added, the others count as `background`.
QImage byArea(const QImage &source, QSize picture, int numerator, QSize frame, QRgb background,
              const std::function<bool(int, int)> &added)
{
    const AxisWeights across(picture.width(), numerator, frame.width(), source.width());
    const AxisWeights down(picture.height(), numerator, frame.height(), source.height());
    const quint64 total = quint64(weightOf(picture.width(), numerator, frame.width())) *
                          quint64(weightOf(picture.height(), numerator, frame.height()));
    QImage image(frame, QImage::Format_ARGB32_Premultiplied);
    for (int cy = 0; cy < frame.height(); ++cy)
        for (int cx = 0; cx < frame.width(); ++cx) {
            quint64 sums[4] = {}, weight = 0;
            const auto [firstX, lastX] = across.reach(cx);
            const auto [firstY, lastY] = down.reach(cy);
            for (qint64 y = firstY; y <= lastY; ++y)
                for (qint64 x = firstX; x <= lastX; ++x) {
                    if (!added(int(x), int(y)))
                        continue;
                    const quint64 w = across(x, cx) * down(y, cy);
                    if (w == 0)
                        continue;
                    const QRgb p = row(source, int(y))[x];
                    for (int k = 0; k < 4; ++k)
                        sums[k] += (p >> (8 * k) & 0xFF) * w;
                    weight += w;
                }
            QRgb mean = 0;
            for (int k = 0; k < 4; ++k) {
                const quint64 sum = sums[k] + (background >> (8 * k) & 0xFF) * (total - weight);
                mean |= QRgb((sum + total / 2) / total) << (8 * k);
            }
            reinterpret_cast<QRgb *>(image.scanLine(cy))[cx] = mean;
        }
    return image;
}

struct Weighing {
    const char *row;
    QSize picture;
    int numerator; // of 8
    QSize frame;
    quint64 weight; // a frame pixel's whole weight W, which bounds its sums to 255 · W
    friend void PrintTo(const Weighing &c, std::ostream *out) { *out << c.row; }
};

class ScalerSums : public testing::TestWithParam<Weighing> {};

// Whatever the words the sums are kept in, they are the exact sums: the
// frame is the independent count's, noise and all, whether the rows come
// whole (as a JPEG's do) or in short spans, with pixels left out to show
// the background, and a white picture, whose sums are the largest there
// can be, stays white.
TEST_P(ScalerSums, AreExactInEveryWordTheyAreKeptIn)
{
    const Weighing &c = GetParam();
    const quint64 weight = quint64(weightOf(c.picture.width(), c.numerator, c.frame.width())) *
                           quint64(weightOf(c.picture.height(), c.numerator, c.frame.height()));
    ASSERT_EQ(weight, c.weight);
    enum class Adding { WholeRows, Spans, SpansWithHoles };
    for (const Adding adding : {Adding::WholeRows, Adding::Spans, Adding::SpansWithHoles}) {
        const bool holes = adding == Adding::SpansWithHoles;
        const QRgb background = holes ? qRgb(200, 10, 90) : 0;
        FrameAccumulator accumulator(c.picture, c.numerator, 8, c.frame, background);
        const QImage source = noise(accumulator.sourceSize(), 9, false);
        // Every fifth pixel of every third row left out, in spans of 1 to 4.
        const auto added = [holes](int x, int y) { return !holes || y % 3 != 0 || x % 5 != 0; };
        const int longest = adding == Adding::WholeRows ? source.width() : 4;
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width();) {
                int count = 0;
                while (x + count < source.width() && count < longest && added(x + count, y))
                    ++count;
                if (count == 0) {
                    ++x;
                    continue;
                }
                accumulator.addSpan(y, x, row(source, y) + x, count);
                x += count;
            }
        const QImage expected = byArea(source, c.picture, c.numerator, c.frame, background, added);
        EXPECT_EQ(accumulator.frame(false), expected) << "adding " << int(adding);
    }

    FrameAccumulator white(c.picture, c.numerator, 8, c.frame);
    const std::vector<QRgb> line(size_t(white.sourceSize().width()), 0xFFFFFFFF);
    for (int y = 0; y < white.sourceSize().height(); ++y)
        white.addRow(y, line.data());
    const QImage frame = white.frame(false);
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            ASSERT_EQ(row(frame, y)[x], 0xFFFFFFFF) << x << ", " << y;
}

const Weighing kWeighings[] = {
    {"small_jpeg_at_7_8", {160, 120}, 7, {98, 98}, 10 * 15},
    {"photograph_at_1_8", {5120, 2880}, 1, {98, 98}, 320 * 180},
    // The sums are exact in floats to 255 · 2^16, in 32 bits to 255 · 2^24.
    {"just_within_floats", {257, 255}, 8, {98, 98}, 257 * 255},
    {"just_beyond_floats", {257, 257}, 8, {98, 98}, 257 * 257},
    {"just_within_32_bits", {601, 569}, 7, {97, 97}, 4207 * 3983},
    {"just_beyond_32_bits", {601, 601}, 7, {97, 97}, 4207 * 4207},
    // Interpolated across and down: a frame pixel weighs 2 · 4100 by 2 · 98.
    {"enlarged", {4099, 1}, 8, {4100, 98}, 8200 * 196},
    {"enlarged_both_ways", {10, 10}, 8, {98, 98}, 196 * 196},
    {"enlarged_from_one_pixel", {1, 1}, 8, {98, 98}, 196 * 196},
    {"enlarged_across_reduced_down", {97, 300}, 8, {98, 98}, 196 * 150},
    {"reduced_across_enlarged_down", {300, 20}, 8, {98, 98}, 150 * 196},
    {"enlarged_across_beyond_floats", {97, 3000}, 8, {98, 98}, 196 * 1500},
    // At 7/8 the picture is not shorter than the frame: averaged areas,
    // each source pixel a little longer than a frame pixel.
    {"enlarged_beyond_32_bits", {683, 683}, 7, {600, 600}, 4781 * 4781},
};

INSTANTIATE_TEST_SUITE_P(Weights, ScalerSums, testing::ValuesIn(kWeighings), kRowName);

// Premultiplied sums: a transparent pixel adds nothing to the colour, so
// red beside transparent is half-transparent red, not darker red.
TEST(ScalerAlpha, TransparencyDoesNotDarken)
{
    const QRgb pixels[] = {qRgb(255, 0, 0), 0};
    FrameAccumulator accumulator(QSize(2, 1), QSize(1, 1));
    accumulator.addRow(0, pixels);
    const QRgb mean = accumulator.frame(false).pixel(0, 0);
    EXPECT_EQ(mean, qPremultiply(qRgba(255, 0, 0, 128))) << std::hex << mean; // as stored
}

TEST(ScalerAlpha, TransparentGifEdgesStayTheirColour)
{
    const QImage picture = fixtures::twoTone({3, 1}, Qt::red, Qt::white); // red, white, white
    const QImage frame = codecs::decodeGif(fixtures::gif(picture, true, Qt::white), QSize(2, 1)).image;
    ASSERT_EQ(frame.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(frame.pixel(0, 0), qPremultiply(qRgba(255, 0, 0, 170))); // two thirds red
    EXPECT_EQ(frame.pixel(1, 0), qRgba(0, 0, 0, 0));
}

// Pixels never added are the background: a decoder need not add them.
TEST(ScalerBackground, FillsWhatIsNotAdded)
{
    const QRgb blue[] = {qRgb(0, 0, 255), qRgb(0, 0, 255)};
    FrameAccumulator accumulator(QSize(2, 2), QSize(2, 1), qRgb(255, 0, 0));
    accumulator.addSpan(1, 1, blue, 1);
    const QImage frame = accumulator.frame(true);
    EXPECT_EQ(frame.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(frame.pixel(1, 0), qRgb(128, 0, 128));
}

// Every pixel added with a cut edge, reduced or enlarged: the weights fill
// each frame pixel exactly, and none of the background shows.
TEST(ScalerBackground, NoneShowsThroughACutEdge)
{
    for (const QSize frame : {QSize(98, 98), QSize(400, 300)}) {
        FrameAccumulator accumulator(QSize(203, 151), 6, 8, frame, qRgb(255, 0, 0));
        const QSize source = accumulator.sourceSize();
        ASSERT_EQ(source, QSize(153, 114)); // as libjpeg gives 203 × 151 at 6/8
        const std::vector<QRgb> blue(size_t(source.width()), qRgb(0, 0, 255));
        for (int y = 0; y < source.height(); ++y)
            accumulator.addRow(y, blue.data());
        const QImage image = accumulator.frame(true);
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x)
                ASSERT_EQ(image.pixel(x, y), qRgb(0, 0, 255)) << x << ", " << y << " of " << frame.width();
    }
}

TEST(ScalerLimit, RefusesAFrameBeyondItsMemory)
{
    EXPECT_THROW(FrameAccumulator(QSize(100000, 100000), QSize(3000, 3000)), platform::Error);
    EXPECT_NO_THROW(FrameAccumulator(QSize(100000, 100000), QSize(1000, 1000)));
    // Sums that need 64-bit words take twice the memory a frame pixel.
    EXPECT_THROW(FrameAccumulator(QSize(99991, 99989), QSize(1600, 1600)), platform::Error);
    EXPECT_NO_THROW(FrameAccumulator(QSize(100000, 100000), QSize(1600, 1600)));
}

#if defined(Q_OS_LINUX)
// Nothing of the picture's own size is held, however wide or tall it is:
// a picture of 2^31 - 1 × 10,000,000 pixels (a BMP's largest width; a run-
// length stream of a few MB may declare it) reduces in the memory of its
// frame, here under an address space of 256 MiB, spans at its far corner
// included.
TEST(ScalerMemory, HoldsNothingOfThePicturesOwnSize)
{
    const auto reduceInBoundedMemory = [] {
        const rlimit bound{rlim_t(256) << 20, rlim_t(256) << 20};
        ::setrlimit(RLIMIT_AS, &bound);
        const QSize picture(std::numeric_limits<qint32>::max(), 10000000);
        FrameAccumulator accumulator(picture, QSize(98, 98), qRgb(255, 255, 255));
        const std::vector<QRgb> black(4096, qRgb(0, 0, 0));
        for (qint64 x = picture.width() - 4096 * 16; x < picture.width(); x += 4096)
            accumulator.addSpan(picture.height() - 1, x, black.data(), 4096);
        const QImage frame = accumulator.frame(true);
        ::_exit(frame.size() == QSize(98, 98) && frame.pixel(0, 0) == qRgb(255, 255, 255) ? 0 : 1);
    };
    EXPECT_EXIT(reduceInBoundedMemory(), testing::ExitedWithCode(0), "");
}
#endif

// The same picture in the formats' other row orders gives the same frame.

// A 24-bit BMP stored top-down: its rows reversed and its height negative.
QByteArray topDownBmp(const QImage &picture)
{
    QByteArray bmp = fixtures::bmp(picture, 24);
    const qsizetype pixelsAt = qFromLittleEndian<quint32>(bmp.constData() + 10);
    const qsizetype stride = (picture.width() * 3 + 3) / 4 * 4;
    QByteArray rows;
    for (int y = picture.height() - 1; y >= 0; --y)
        rows += bmp.mid(pixelsAt + y * stride, stride);
    qToLittleEndian<qint32>(-picture.height(), bmp.data() + 22);
    return bmp.left(pixelsAt) + rows;
}

TEST(RowOrder, BottomUpAndTopDownBmpGiveTheSameFrame)
{
    const QImage picture = noise({301, 207}, 6, true);
    const QImage bottomUp = codecs::decodeBmp(fixtures::bmp(picture, 24), {98, 98}).image;
    const QImage topDown = codecs::decodeBmp(topDownBmp(picture), {98, 98}).image;
    ASSERT_EQ(bottomUp.size(), QSize(98, 98));
    EXPECT_EQ(bottomUp, topDown);
    // And the same pixels at the picture's own size.
    EXPECT_EQ(codecs::decodeBmp(topDownBmp(picture), QSize()).image,
              codecs::decodeBmp(fixtures::bmp(picture, 24), QSize()).image);
}

TEST(RowOrder, InterlacedGifGivesWhatSequentialGives)
{
    const QImage picture = noise({203, 157}, 7, true);
    const QImage sequential = codecs::decodeGif(fixtures::gif(picture), {98, 98}).image;
    const QImage interlaced = codecs::decodeGif(fixtures::gif(picture, false, Qt::white, true), {98, 98}).image;
    ASSERT_EQ(sequential.size(), QSize(98, 98));
    EXPECT_EQ(sequential, interlaced);
}

} // namespace
