#include "codecs/frame_accumulator.h"

#include "codecs/channel_sums_p.h"
#include "platform/error.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <type_traits>
#include <vector>

// Units: along an axis of a picture P pixels long, reduced by n / d before
// it is added (n = d = 1 but for a JPEG), in C frame pixels, a source pixel
// is d · C / g units long and a frame pixel P · n / g, g the greatest
// common divisor of the two; the picture is P · n · C / g units long. A
// frame pixel then covers (P · n / g) × (P' · n / g') square units, its
// total weight W. Every channel sum is at most 255 · W, so 64 bits hold
// every sum while W stays below 2^55; W is at most the picture's pixel
// count times n², which a decoder's own limits keep far below that.
//
// How wide the sums' words need to be follows from W, and the narrower
// they are, the less memory they take and the more lanes each vector
// instruction works on:
// - while W is at most 2^16, every sum and product is a whole number below
//   2^24 (255 · 2^16 is 16,711,680), which single-precision floats hold
//   exactly: their multiplication is one instruction on every x86-64, where
//   32-bit integers take five. That is most photographs reduced by their
//   decoder to a thumbnail: a 5120 × 2880 one at 1/8 into 98 × 98 has
//   W = 320 · 180, a 4032 × 3024 one W = 36 · 27;
// - while W is at most 2^24, 255 · W and the half of W added for rounding
//   stay below 2^32, in 32-bit integers;
// - beyond, 64-bit integers.
//
// An axis along which the picture is shorter than the frame is enlarged by
// linear interpolation instead (bilinear where both are). Frame pixel c of
// C samples the picture at (c + 1/2) · P / C − 1/2 source pixels from the
// centre of the first, pixel centres aligned as Qt, Pillow and libvips
// align them, and clamped to the first and last centre, so that the edges
// keep their colour and no half-pixel shift creeps in. In units of 1/(2C)
// source pixel that place is the whole number (2c + 1) · P − C: each frame
// pixel takes two neighbouring source pixels, weighed by whole numbers
// that add up to 2C, W's share along that axis.

namespace codecs {

namespace {

constexpr quint64 kMaxWeight = quint64(1) << 55;
constexpr quint64 kMaxFloatWeight = quint64(1) << 16;
constexpr quint64 kMaxNarrowWeight = quint64(1) << 24;

// One axis in whole units: a source pixel is `sourceStep` long, a frame
// pixel `cellStep`, and the frame's pixels tile the picture's length
// exactly; the source pixels tile it too, but for the last one, which may
// be cut short by the picture's edge.
struct Axis {
    bool smooth = false; // interpolated: the picture is shorter than the frame
    qint64 sourcePixels = 0;
    int cells = 0;
    qint64 sourceStep = 0;
    qint64 cellStep = 0;
    qint64 lastStep = 0; // the last source pixel's length, at most sourceStep

    static Axis of(qint64 picturePixels, int numerator, int denominator, int cells)
    {
        const qint64 sourceLength = qint64(denominator) * cells, cellLength = picturePixels * numerator;
        const qint64 common = std::gcd(sourceLength, cellLength);
        Axis axis{picturePixels < cells, (picturePixels * numerator + denominator - 1) / denominator, cells,
                  sourceLength / common, cellLength / common};
        axis.lastStep = axis.length() - (axis.sourcePixels - 1) * axis.sourceStep;
        return axis;
    }
    // A frame pixel's whole weight along this axis.
    qint64 total() const { return smooth ? 2 * qint64(cells) : cellStep; }
    qint64 length() const { return qint64(cells) * cellStep; }
    qint64 lengthOf(qint64 pixel) const { return pixel == sourcePixels - 1 ? lastStep : sourceStep; }
    // Where source pixel `pixel` ends.
    qint64 endOf(qint64 pixel) const { return std::min((pixel + 1) * sourceStep, length()); }
    // The first and last frame pixel that source pixels [first, first + count) reach.
    size_t firstCellOf(qint64 first) const { return size_t(first * sourceStep / cellStep); }
    size_t lastCellOf(qint64 first, qint64 count) const { return size_t((endOf(first + count - 1) - 1) / cellStep); }
};

// The two source pixels each frame pixel of a smooth axis takes, and their
// weights (see the units above). The first of the two is at most the
// second last pixel, so that both lie in the picture; a one-pixel axis
// takes that pixel alone.
template <typename Word>
struct Interpolation {
    int taps = 0;              // 1 or 2
    std::vector<qint64> start; // a frame pixel's first source pixel, never decreasing
    std::vector<Word> weights; // taps a frame pixel

    explicit Interpolation(const Axis &axis)
        : taps(axis.sourcePixels > 1 ? 2 : 1), start(size_t(axis.cells)),
          weights(size_t(axis.cells) * size_t(taps), Word(0))
    {
        const qint64 pixels = axis.sourcePixels, whole = axis.total();
        for (qint64 cell = 0; cell < axis.cells; ++cell) {
            Word *w = &weights[size_t(cell) * size_t(taps)];
            const qint64 at = (2 * cell + 1) * pixels - axis.cells;
            if (taps == 1) {
                w[0] = Word(whole);
            } else if (at <= 0) {
                w[0] = Word(whole);
            } else if (at / whole >= pixels - 1) {
                start[size_t(cell)] = pixels - 2;
                w[1] = Word(whole);
            } else {
                start[size_t(cell)] = at / whole;
                w[0] = Word(whole - at % whole);
                w[1] = Word(at % whole);
            }
        }
    }
    // The frame pixels that source pixels [first, first + count) reach:
    // [from, to), perhaps none.
    std::pair<size_t, size_t> cellsOf(qint64 first, qint64 count) const
    {
        const auto from = std::lower_bound(start.begin(), start.end(), first - taps + 1);
        const auto to = std::upper_bound(from, start.end(), first + count - 1);
        return {size_t(from - start.begin()), size_t(to - start.begin())};
    }
};

} // namespace

class FrameAccumulator::Sums {
public:
    virtual ~Sums() = default;
    virtual void addSpan(qint64 y, qint64 x, const QRgb *pixels, qint64 count) = 0;
    virtual void frameInto(QImage &image, bool opaque) const = 0;
};

namespace {

using sums::Channels;
using sums::unpack;

template <typename Word, typename Mean>
class SumsIn final : public FrameAccumulator::Sums {
public:
    SumsIn(const Axis &x, const Axis &y, QRgb background)
        : x_(x), y_(y), background_(background), sums_(size_t(x.cells) * size_t(y.cells)),
          row_(size_t(x.cells) + 1) // and a spare cell, which a span's end may add nothing to
    {
        if (background) {
            covered_.resize(sums_.size());
            rowWeight_.resize(row_.size());
        }
        if (x.smooth)
            interpolateAcross();
        else if (x.sourceStep <= x.cellStep)
            makeTaps();
        if (y.smooth)
            down_.emplace(y);
    }

    void addSpan(qint64 y, qint64 x, const QRgb *pixels, qint64 count) override
    {
        // The frame columns the span reaches, summed across.
        size_t first = 0, last = 0;
        if (x_.smooth) {
            const auto [from, to] = across_->cellsOf(x, count);
            if (from == to)
                return; // pixels every frame pixel weighs 0
            first = from;
            last = to - 1;
        } else {
            first = x_.firstCellOf(x);
            last = x_.lastCellOf(x, count);
        }
        if (taps_ > 0 && x == 0 && count == x_.sourcePixels) {
            reduceRow(pixels);
        } else {
            std::fill(row_.begin() + qsizetype(first), row_.begin() + qsizetype(last) + 1, Channels<Word>{});
            if (!rowWeight_.empty())
                std::fill(rowWeight_.begin() + qsizetype(first), rowWeight_.begin() + qsizetype(last) + 1, Word(0));
            if (x_.smooth)
                interpolateSpan(x, pixels, count, first, last);
            else if (x_.sourceStep > x_.cellStep)
                enlargeSpan(x, pixels, count);
            else
                reduceSpan(x, pixels, count);
        }

        // Then down: the row's share of each frame row it reaches.
        const auto addDown = [&](qint64 cellRow, Word weight) {
            const size_t base = size_t(cellRow) * size_t(x_.cells);
            for (size_t column = first; column <= last; ++column)
                sums_[base + column] += row_[column] * weight;
            if (!covered_.empty())
                for (size_t column = first; column <= last; ++column)
                    covered_[base + column] += rowWeight_[column] * weight;
        };
        if (down_) {
            const auto [from, to] = down_->cellsOf(y, 1);
            for (size_t cellRow = from; cellRow < to; ++cellRow) {
                const Word weight = down_->weights[cellRow * size_t(down_->taps) + size_t(y - down_->start[cellRow])];
                if (weight != Word(0))
                    addDown(qint64(cellRow), weight);
            }
            return;
        }
        const qint64 start = y * y_.sourceStep;
        qint64 cellRow = start / y_.cellStep;
        qint64 offset = start % y_.cellStep;
        for (qint64 remaining = y_.lengthOf(y); remaining > 0;) {
            const qint64 share = std::min(remaining, y_.cellStep - offset);
            addDown(cellRow, Word(share));
            remaining -= share;
            offset += share;
            if (offset == y_.cellStep) {
                ++cellRow;
                offset = 0;
            }
        }
    }

    void frameInto(QImage &image, bool opaque) const override
    {
        const quint64 total = quint64(x_.total()) * quint64(y_.total());
        const Mean mean(total);
        Channels<Word> background;
        unpack<Word>(background_, background);
        for (int row = 0; row < y_.cells; ++row) {
            auto *out = reinterpret_cast<QRgb *>(image.scanLine(row));
            const size_t base = size_t(row) * size_t(x_.cells);
            for (int column = 0; column < x_.cells; ++column) {
                Channels<Word> s = sums_[base + size_t(column)];
                if (!covered_.empty())
                    s += background * (Word(total) - covered_[base + size_t(column)]);
                QRgb p;
                if constexpr (std::is_same_v<Word, float>)
                    p = mean(s);
                else
                    p = mean(quint64(s[3])) << 24 | mean(quint64(s[2])) << 16 | mean(quint64(s[1])) << 8 |
                        mean(quint64(s[0]));
                out[column] = opaque ? p | 0xFF000000 : p;
            }
        }
    }

private:
    // The most source pixels a frame pixel may reach for a whole row to be
    // summed a frame pixel at a time (reduceRow()), from a table of them:
    // a reduction by up to about 7.
    static constexpr int kMaxTaps = 8;
    // The most that table may take: at 8 taps, a frame some 10,000 pixels
    // wide; a wider one is summed a source pixel at a time.
    static constexpr qint64 kMaxTapBytes = qint64(1) << 20;

    // For each frame column, the source pixels it reaches and the length
    // of each inside it, when no frame column reaches more than kMaxTaps:
    // each column's run of kMaxTaps (or fewer, taps_) pixels starts at
    // tapStart_, the pixels of it that lie outside the column weighing 0,
    // and ends inside the row.
    void makeTaps()
    {
        int most = 0;
        for (qint64 cell = 0; cell < x_.cells; ++cell) {
            const qint64 start = cell * x_.cellStep, end = start + x_.cellStep;
            const qint64 reached = (end - 1) / x_.sourceStep - start / x_.sourceStep + 1;
            if (reached > kMaxTaps)
                return;
            most = std::max(most, int(reached));
        }
        if (qint64(x_.cells) * (most * qint64(sizeof(Word)) + qint64(sizeof(qint64))) > kMaxTapBytes)
            return;
        tapStart_.resize(size_t(x_.cells));
        tapWeights_.assign(size_t(x_.cells) * size_t(most), Word(0));
        for (qint64 cell = 0; cell < x_.cells; ++cell) {
            const qint64 start = cell * x_.cellStep, end = start + x_.cellStep;
            // The last columns' runs start early enough to end in the row.
            const qint64 from = std::min(start / x_.sourceStep, x_.sourcePixels - most);
            tapStart_[size_t(cell)] = from;
            for (int t = 0; t < most; ++t) {
                const qint64 pixel = from + t;
                const qint64 inside = std::min(end, x_.endOf(pixel)) - std::max(start, pixel * x_.sourceStep);
                if (inside > 0)
                    tapWeights_[size_t(cell) * size_t(most) + size_t(t)] = Word(inside);
            }
        }
        taps_ = most;
    }

    // A whole row, a frame column at a time from the table: the columns
    // are independent of each other, with no branch that depends on where
    // a pixel falls, and a column's taps are as many as the compiler
    // knows of, so that it unrolls them.
    void reduceRow(const QRgb *pixels)
    {
        switch (taps_) {
        case 1:
            reduceRowBy<1>(pixels);
            break;
        case 2:
            reduceRowBy<2>(pixels);
            break;
        case 3:
            reduceRowBy<3>(pixels);
            break;
        case 4:
            reduceRowBy<4>(pixels);
            break;
        case 5:
            reduceRowBy<5>(pixels);
            break;
        case 6:
            reduceRowBy<6>(pixels);
            break;
        case 7:
            reduceRowBy<7>(pixels);
            break;
        default:
            reduceRowBy<kMaxTaps>(pixels);
            break;
        }
        if (!rowWeight_.empty())
            std::fill(rowWeight_.begin(), rowWeight_.begin() + x_.cells, Word(x_.total()));
    }

    template <int Taps>
    void reduceRowBy(const QRgb *pixels)
    {
        static_assert(Taps <= kMaxTaps);
        const Word *weights = tapWeights_.data();
        for (size_t cell = 0; cell < size_t(x_.cells); ++cell, weights += Taps) {
            const QRgb *run = pixels + tapStart_[cell];
            Channels<Word> sum{};
            for (int t = 0; t < Taps; ++t) {
                Channels<Word> p;
                unpack<Word>(run[t], p);
                sum += p * weights[t];
            }
            row_[cell] = sum;
        }
    }

    // A source pixel is no longer than a frame pixel, so it lies in one
    // frame pixel or straddles two (a last one cut short lies in the
    // last). The cells run left to right, one after another: the one being
    // summed is kept at hand and stored as the span moves on, and where a
    // pixel lies follows from where the one before ended, with no division.
    void reduceSpan(qint64 x, const QRgb *pixels, qint64 count)
    {
        const qint64 cellStep = x_.cellStep;
        size_t cell = x_.firstCellOf(x);
        qint64 offset = x * x_.sourceStep - qint64(cell) * cellStep; // where the pixel starts in its cell
        Channels<Word> here{};
        Word hereWeight = 0;
        const bool weighed = !rowWeight_.empty();
        for (qint64 i = 0; i < count; ++i) {
            const qint64 length = x_.lengthOf(x + i), end = offset + length;
            Channels<Word> p;
            unpack<Word>(pixels[i], p);
            if (end < cellStep) {
                here += p * Word(length);
                hereWeight += Word(length);
                offset = end;
                continue;
            }
            // It reaches the cell's edge, and perhaps the next cell.
            const qint64 inside = cellStep - offset, rest = end - cellStep;
            row_[cell] += here + p * Word(inside);
            here = p * Word(rest);
            if (weighed) {
                rowWeight_[cell] += hereWeight + Word(inside);
                hereWeight = Word(rest);
            }
            ++cell;
            offset = rest;
        }
        row_[cell] += here; // the spare cell when the span ends on the frame's edge
        if (weighed)
            rowWeight_[cell] += hereWeight;
    }

    // The interpolation's taps, as the table of whole rows.
    void interpolateAcross()
    {
        across_.emplace(x_);
        taps_ = across_->taps;
        tapStart_ = across_->start;
        tapWeights_ = across_->weights;
    }

    // A piece of a row along a smooth axis: frame columns [first, last]
    // take those of their taps that lie in it.
    void interpolateSpan(qint64 x, const QRgb *pixels, qint64 count, size_t first, size_t last)
    {
        const bool weighed = !rowWeight_.empty();
        for (size_t cell = first; cell <= last; ++cell)
            for (int t = 0; t < taps_; ++t) {
                const qint64 pixel = tapStart_[cell] + t;
                const Word weight = tapWeights_[cell * size_t(taps_) + size_t(t)];
                if (pixel < x || pixel >= x + count || weight == Word(0))
                    continue;
                Channels<Word> p;
                unpack<Word>(pixels[pixel - x], p);
                row_[cell] += p * weight;
                if (weighed)
                    rowWeight_[cell] += weight;
            }
    }

    // A source pixel is longer than a frame pixel: it covers a few frame
    // pixels, the first and last perhaps in part.
    void enlargeSpan(qint64 x, const QRgb *pixels, qint64 count)
    {
        const qint64 start = x * x_.sourceStep;
        size_t cell = size_t(start / x_.cellStep);
        qint64 offset = start % x_.cellStep;
        for (qint64 i = 0; i < count; ++i) {
            Channels<Word> p;
            unpack<Word>(pixels[i], p);
            for (qint64 remaining = x_.lengthOf(x + i); remaining > 0;) {
                const qint64 share = std::min(remaining, x_.cellStep - offset);
                row_[cell] += p * Word(share);
                if (!rowWeight_.empty())
                    rowWeight_[cell] += Word(share);
                remaining -= share;
                offset += share;
                if (offset == x_.cellStep) {
                    ++cell;
                    offset = 0;
                }
            }
        }
    }

    Axis x_, y_;
    QRgb background_;
    std::vector<Channels<Word>> sums_; // frame pixels, row by row
    std::vector<Word> covered_;        // the weight added to each, when there is a background
    std::vector<Channels<Word>> row_;  // one span's sums per frame column
    std::vector<Word> rowWeight_;      // and their weights, when there is a background
    int taps_ = 0;                     // 0: no table (see makeTaps())
    std::vector<qint64> tapStart_;
    std::vector<Word> tapWeights_;                     // taps_ a frame column
    std::optional<Interpolation<Word>> across_, down_; // along the smooth axes
};

} // namespace

FrameAccumulator::FrameAccumulator(QSize picture, int numerator, int denominator, QSize frame, QRgb background)
    : frame_(frame)
{
    Q_ASSERT(!picture.isEmpty() && !frame.isEmpty() && 1 <= numerator && numerator <= denominator);
    const Axis x = Axis::of(picture.width(), numerator, denominator, frame.width());
    const Axis y = Axis::of(picture.height(), numerator, denominator, frame.height());
    source_ = QSize(int(x.sourcePixels), int(y.sourcePixels));
    const bool inFloats = quint64(x.total()) <= kMaxFloatWeight / quint64(y.total());
    const bool narrow = quint64(x.total()) <= kMaxNarrowWeight / quint64(y.total());
    // The picture's own size: every weight is 1, the pixels themselves are the sums.
    const bool same = x.sourceStep == x.cellStep && y.sourceStep == y.cellStep;
    const qint64 cells = qint64(frame.width()) * frame.height();
    const qint64 word = narrow ? 4 : 8;
    const qint64 perCell = same ? qint64(sizeof(QRgb)) : 4 * word + (background ? word : 0);
    if (cells > kMaxFrameBytes / perCell)
        throw platform::Error(platform::ErrorCode::Limit,
                              QStringLiteral("A frame of %1 × %2 pixels is larger than a picture may be "
                                             "decoded to (%3 MiB)")
                                  .arg(frame.width())
                                  .arg(frame.height())
                                  .arg(kMaxFrameBytes >> 20));
    if (quint64(x.total()) > kMaxWeight / quint64(y.total()))
        throw platform::Error(platform::ErrorCode::Limit,
                              QStringLiteral("A picture of %1 × %2 pixels is beyond what can be reduced")
                                  .arg(picture.width())
                                  .arg(picture.height()));
    if (same) {
        same_ = QImage(frame, QImage::Format_ARGB32_Premultiplied);
        if (same_.isNull())
            throw platform::Error(platform::ErrorCode::Limit,
                                  QStringLiteral("There is not enough memory for a frame of %1 × %2 pixels")
                                      .arg(frame.width())
                                      .arg(frame.height()));
        same_.fill(background);
        return;
    }
    if (inFloats)
        sums_ = std::make_unique<SumsIn<float, sums::FloatMean>>(x, y, background);
    else if (narrow)
        sums_ = std::make_unique<SumsIn<quint32, sums::NarrowMean>>(x, y, background);
    else
        sums_ = std::make_unique<SumsIn<quint64, sums::WideMean>>(x, y, background);
}

FrameAccumulator::~FrameAccumulator() = default;

void FrameAccumulator::addSpan(qint64 y, qint64 x, const QRgb *pixels, qint64 count)
{
    // A decoder's own checks keep its spans inside; this one keeps a fault
    // of theirs from writing outside the sums.
    if (y < 0 || y >= source_.height() || x < 0 || count < 0 || count > source_.width() - x)
        throw platform::Error(platform::ErrorCode::NotAPicture, QStringLiteral("A row of the picture lies outside it"));
    if (count == 0)
        return;
    if (sums_)
        sums_->addSpan(y, x, pixels, count);
    else
        std::memcpy(reinterpret_cast<QRgb *>(same_.scanLine(int(y))) + x, pixels, size_t(count) * sizeof(QRgb));
}

QImage FrameAccumulator::frame(bool opaque) const
{
    const QImage::Format format = opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
    if (!sums_) {
        QImage image = same_;
        if (opaque)
            for (int row = 0; row < image.height(); ++row) {
                auto *line = reinterpret_cast<QRgb *>(image.scanLine(row));
                for (int column = 0, width = image.width(); column < width; ++column)
                    line[column] |= 0xFF000000;
            }
        image.reinterpretAsFormat(format);
        return image;
    }
    QImage image(frame_, format);
    if (image.isNull())
        throw platform::Error(platform::ErrorCode::Limit,
                              QStringLiteral("There is not enough memory for a frame of %1 × %2 pixels")
                                  .arg(frame_.width())
                                  .arg(frame_.height()));
    sums_->frameInto(image, opaque);
    return image;
}

QImage scaleImage(const QImage &image, QSize size)
{
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    FrameAccumulator frame(source.size(), size);
    for (int y = 0; y < source.height(); ++y)
        frame.addRow(y, reinterpret_cast<const QRgb *>(source.constScanLine(y)));
    return frame.frame(!image.hasAlphaChannel());
}

} // namespace codecs
