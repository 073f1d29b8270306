#include "codecs/frame_accumulator.h"

#include "platform/error.h"

#include <algorithm>
#include <cstring>
#include <numeric>

// Units: along an axis of a picture P pixels long, reduced by n / d before
// it is added (n = d = 1 but for a JPEG), in C frame pixels, a source pixel
// is d · C / g units long and a frame pixel P · n / g, g the greatest
// common divisor of the two; the picture is P · n · C / g units long. A
// frame pixel then covers (P · n / g) × (P' · n / g') square units, its
// total weight W. Every channel sum is at most 255 · W, so 64 bits hold
// every sum while W stays below 2^55; W is at most the picture's pixel
// count times n², which a decoder's own limits keep far below that.

namespace platform {

namespace {

constexpr quint64 kMaxWeight = quint64(1) << 55;

void addTimes(quint64 &blue, quint64 &green, quint64 &red, quint64 &alpha, QRgb p, quint64 weight)
{
    blue += (p & 0xFF) * weight;
    green += ((p >> 8) & 0xFF) * weight;
    red += ((p >> 16) & 0xFF) * weight;
    alpha += (p >> 24) * weight;
}

} // namespace

FrameAccumulator::Axis FrameAccumulator::Axis::of(qint64 picturePixels, int numerator, int denominator, int cells)
{
    const qint64 sourceLength = qint64(denominator) * cells, cellLength = picturePixels * numerator;
    const qint64 common = std::gcd(sourceLength, cellLength);
    Axis axis{(picturePixels * numerator + denominator - 1) / denominator, cells, sourceLength / common,
              cellLength / common};
    axis.lastStep = axis.length() - (axis.sourcePixels - 1) * axis.sourceStep;
    return axis;
}

FrameAccumulator::FrameAccumulator(QSize picture, int numerator, int denominator, QSize frame, QRgb background)
    : x_(Axis::of(picture.width(), numerator, denominator, frame.width())),
      y_(Axis::of(picture.height(), numerator, denominator, frame.height())), background_(background)
{
    Q_ASSERT(!picture.isEmpty() && !frame.isEmpty() && 1 <= numerator && numerator <= denominator);
    // The picture's own size: every weight is 1, the pixels themselves are the sums.
    const bool same = x_.sourceStep == x_.cellStep && y_.sourceStep == y_.cellStep;
    const qint64 cells = qint64(frame.width()) * frame.height();
    const qint64 perCell = same ? qint64(sizeof(QRgb))
                                : qint64(sizeof(Sum)) + (background ? qint64(sizeof(quint64)) : 0);
    if (cells > kMaxFrameBytes / perCell)
        throw Error(ErrorCode::Limit, QStringLiteral("A frame of %1 × %2 pixels is larger than a picture may be "
                                                     "decoded to (%3 MiB)")
                                          .arg(frame.width())
                                          .arg(frame.height())
                                          .arg(kMaxFrameBytes >> 20));
    if (quint64(x_.cellStep) * quint64(y_.cellStep) > kMaxWeight)
        throw Error(ErrorCode::Limit, QStringLiteral("A picture of %1 × %2 pixels is beyond what can be reduced")
                                          .arg(picture.width())
                                          .arg(picture.height()));
    if (same) {
        same_ = QImage(frame, QImage::Format_ARGB32_Premultiplied);
        if (same_.isNull())
            throw Error(ErrorCode::Limit, QStringLiteral("There is not enough memory for a frame of %1 × %2 pixels")
                                              .arg(frame.width())
                                              .arg(frame.height()));
        same_.fill(background);
        return;
    }
    sums_.resize(size_t(cells));
    if (background)
        covered_.resize(size_t(cells));
    row_.resize(size_t(frame.width()));
    if (background)
        rowWeight_.resize(size_t(frame.width()));
    if (x_.sourceStep <= x_.cellStep) {
        columns_.resize(size_t(frame.width()));
        for (qint64 column = 0; column < x_.cells; ++column) {
            const qint64 left = column * x_.cellStep, right = left + x_.cellStep;
            Column &c = columns_[size_t(column)];
            c.first = (left + x_.sourceStep - 1) / x_.sourceStep;
            c.whole = right / x_.sourceStep - c.first;
            const qint64 across = c.first + c.whole; // starts inside, if it is there
            if (across < x_.sourcePixels && across * x_.sourceStep < right) {
                c.share = quint64(right - across * x_.sourceStep);
                c.rest = quint64(x_.endOf(across) - right);
            }
        }
    }
}

// A source pixel is no longer than a frame pixel, so it lies in one frame
// pixel or straddles two. A last one cut short lies in the last frame pixel
// and is never whole. The pixels wholly inside one are summed plainly
// and weighed once: two channels share each 32-bit word, 16 bits apart,
// which holds the sum of 256 pixels (256 · 255 < 2^16) before it is carried
// into the 64-bit sums.
void FrameAccumulator::reduceSpan(qint64 x, const QRgb *pixels, qint64 count)
{
    const qint64 end = x + count;
    const auto step = quint64(x_.sourceStep);
    const Column *columns = columns_.data();
    Sum *sums = row_.data();
    quint64 *weights = rowWeight_.empty() ? nullptr : rowWeight_.data();
    for (size_t column = size_t(x * x_.sourceStep / x_.cellStep); column < columns_.size(); ++column) {
        const Column c = columns[column];
        if (c.first >= end)
            break;
        const qint64 from = std::max(c.first, x);
        const qint64 to = std::min(c.first + c.whole, end);
        quint64 blue = 0, green = 0, red = 0, alpha = 0;
        for (qint64 i = from; i < to;) {
            const qint64 stop = std::min(to, i + 256);
            quint32 redBlue = 0, alphaGreen = 0;
            for (; i < stop; ++i) {
                redBlue += pixels[i - x] & 0x00FF00FF;
                alphaGreen += (pixels[i - x] >> 8) & 0x00FF00FF;
            }
            blue += redBlue & 0xFFFF;
            red += redBlue >> 16;
            green += alphaGreen & 0xFFFF;
            alpha += alphaGreen >> 16;
        }
        Sum &here = sums[column];
        here.blue += blue * step;
        here.green += green * step;
        here.red += red * step;
        here.alpha += alpha * step;
        if (weights && to > from)
            weights[column] += quint64(to - from) * step;

        const qint64 across = c.first + c.whole; // the pixel across the right edge, if any
        if (c.share == 0 || across < x || across >= end)
            continue;
        const QRgb p = pixels[across - x];
        const quint64 channels[4] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF, p >> 24};
        here.blue += channels[0] * c.share;
        here.green += channels[1] * c.share;
        here.red += channels[2] * c.share;
        here.alpha += channels[3] * c.share;
        if (weights)
            weights[column] += c.share;
        if (c.rest == 0)
            continue;
        Sum &next = sums[column + 1];
        next.blue += channels[0] * c.rest;
        next.green += channels[1] * c.rest;
        next.red += channels[2] * c.rest;
        next.alpha += channels[3] * c.rest;
        if (weights)
            weights[column + 1] += c.rest;
    }
}

// A source pixel is longer than a frame pixel: it covers a few frame
// pixels, the first and last perhaps in part.
void FrameAccumulator::enlargeSpan(qint64 x, const QRgb *pixels, qint64 count)
{
    const qint64 start = x * x_.sourceStep;
    size_t cell = size_t(start / x_.cellStep);
    qint64 offset = start % x_.cellStep;
    for (qint64 i = 0; i < count; ++i) {
        for (qint64 remaining = x_.lengthOf(x + i); remaining > 0;) {
            const qint64 share = std::min(remaining, x_.cellStep - offset);
            Sum &s = row_[cell];
            addTimes(s.blue, s.green, s.red, s.alpha, pixels[i], quint64(share));
            if (!rowWeight_.empty())
                rowWeight_[cell] += quint64(share);
            remaining -= share;
            offset += share;
            if (offset == x_.cellStep) {
                ++cell;
                offset = 0;
            }
        }
    }
}

void FrameAccumulator::addSpan(qint64 y, qint64 x, const QRgb *pixels, qint64 count)
{
    // A decoder's own checks keep its spans inside; this one keeps a fault
    // of theirs from writing outside the sums.
    if (y < 0 || y >= y_.sourcePixels || x < 0 || count < 0 || count > x_.sourcePixels - x)
        throw Error(ErrorCode::NotAPicture, QStringLiteral("A row of the picture lies outside it"));
    if (count == 0)
        return;
    if (!same_.isNull()) {
        std::memcpy(reinterpret_cast<QRgb *>(same_.scanLine(int(y))) + x, pixels, size_t(count) * sizeof(QRgb));
        return;
    }
    // The frame columns the span reaches, cleared, then summed across.
    const size_t first = size_t(x * x_.sourceStep / x_.cellStep);
    const size_t last = size_t((x_.endOf(x + count - 1) - 1) / x_.cellStep);
    std::fill(row_.begin() + qsizetype(first), row_.begin() + qsizetype(last) + 1, Sum{});
    if (!rowWeight_.empty())
        std::fill(rowWeight_.begin() + qsizetype(first), rowWeight_.begin() + qsizetype(last) + 1, 0);
    if (x_.sourceStep <= x_.cellStep)
        reduceSpan(x, pixels, count);
    else
        enlargeSpan(x, pixels, count);

    // Then down: the row's share of each frame row it reaches.
    const qint64 start = y * y_.sourceStep;
    qint64 cellRow = start / y_.cellStep;
    qint64 offset = start % y_.cellStep;
    for (qint64 remaining = y_.lengthOf(y); remaining > 0;) {
        const qint64 share = std::min(remaining, y_.cellStep - offset);
        const auto weight = quint64(share);
        const size_t base = size_t(cellRow) * size_t(x_.cells);
        for (size_t column = first; column <= last; ++column) {
            const Sum &from = row_[column];
            Sum &to = sums_[base + column];
            to.blue += from.blue * weight;
            to.green += from.green * weight;
            to.red += from.red * weight;
            to.alpha += from.alpha * weight;
        }
        if (!covered_.empty())
            for (size_t column = first; column <= last; ++column)
                covered_[base + column] += rowWeight_[column] * weight;
        remaining -= share;
        offset += share;
        if (offset == y_.cellStep) {
            ++cellRow;
            offset = 0;
        }
    }
}

QImage FrameAccumulator::frame(bool opaque) const
{
    const QImage::Format format = opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
    if (!same_.isNull()) {
        QImage image = same_;
        if (opaque)
            for (int row = 0; row < image.height(); ++row) {
                auto *line = reinterpret_cast<QRgb *>(image.scanLine(row));
                for (int column = 0; column < image.width(); ++column)
                    line[column] |= 0xFF000000;
            }
        image.reinterpretAsFormat(format);
        return image;
    }
    QImage image(x_.cells, y_.cells, format);
    if (image.isNull())
        throw Error(ErrorCode::Limit, QStringLiteral("There is not enough memory for a frame of %1 × %2 pixels")
                                          .arg(x_.cells)
                                          .arg(y_.cells));
    // Each mean rounded to nearest: (sum + total / 2) / total, from a
    // floating-point estimate put right with integers, which is exact and
    // much faster than dividing each of the frame's sums. Every sum and
    // total is below 2^63 (255 · 2^55), so the conversions may be the
    // signed ones, single instructions; the estimate is within one of the
    // mean (a 53-bit mantissa against a mean of at most 255), and the
    // products that check it stay below 2^64.
    const quint64 total = quint64(x_.cellStep) * quint64(y_.cellStep);
    const double inverse = 1.0 / double(qint64(total));
    const auto mean = [total, inverse](quint64 sum) {
        const quint64 rounded = sum + total / 2;
        auto q = quint64(qint64(double(qint64(rounded)) * inverse));
        if (q * total > rounded)
            --q;
        else if ((q + 1) * total <= rounded)
            ++q;
        return QRgb(q);
    };
    for (int row = 0; row < y_.cells; ++row) {
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(row));
        for (int column = 0; column < x_.cells; ++column) {
            const size_t at = size_t(row) * size_t(x_.cells) + size_t(column);
            Sum s = sums_[at];
            if (!covered_.empty())
                addTimes(s.blue, s.green, s.red, s.alpha, background_, total - covered_[at]);
            const QRgb alpha = opaque ? 0xFF : mean(s.alpha);
            out[column] = alpha << 24 | mean(s.red) << 16 | mean(s.green) << 8 | mean(s.blue);
        }
    }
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

} // namespace platform
