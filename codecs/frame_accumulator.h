#ifndef PELORIN_CODECS_FRAME_ACCUMULATOR_H
#define PELORIN_CODECS_FRAME_ACCUMULATOR_H

#include <QImage>
#include <QRgb>
#include <QSize>

#include <memory>

namespace codecs {

// The one scaler of every raster picture: it turns a picture of any size
// into a frame by area averaging while the picture decodes, so that
// nothing of the picture's own size is ever held. Each frame pixel is the
// mean of the source area it covers, every source pixel weighed by the
// exact share of its area that falls into that frame pixel (one straddling
// two frame pixels splits its weight). The sums are integers, so the
// result is exact to its rounding and does not depend on the order in
// which rows arrive: a bottom-up bitmap and an interlaced GIF give what
// the same picture stored top-down does. Along an axis where the picture
// has fewer pixels than the frame it is enlarged smoothly instead, by
// linear interpolation between the two nearest source pixels (bilinear
// where both axes are), pixel centres aligned and the edges clamped; each
// axis is treated on its own, so a narrow, tall picture is interpolated
// across and averaged down.
//
// Memory: 16 bytes a frame pixel (20 with a background) while a frame
// pixel's sums fit 32 bits, as they do for any picture reduced to a
// thumbnail; twice that beyond; 4 bytes when the frame is the picture's
// own size; at most 1 MiB more for a table of each frame column's source
// pixels (24 bytes a frame column or row along a smooth axis); and nothing
// of the picture. A decoder adds rows, or pieces of rows, as it has them.
class FrameAccumulator {
public:
    // The most a frame's sums may take: 4 M frame pixels, 2 M where they
    // need 64-bit words, 16 M at the picture's own size.
    static constexpr qint64 kMaxFrameBytes = qint64(64) << 20;

    // Sums a picture of `source` pixels into a frame of `frame` pixels.
    // Pixels never added count as `background` (premultiplied), so a
    // decoder need not add what its format leaves uncovered. Raises Error
    // (Limit) when the frame's sums would take more than kMaxFrameBytes.
    // Both sizes must be non-empty.
    FrameAccumulator(QSize source, QSize frame, QRgb background = 0) : FrameAccumulator(source, 1, 1, frame, background)
    {
    }

    // The same for a picture of `picture` pixels that its decoder has
    // already reduced by `numerator` / `denominator` (libjpeg's DCT
    // scaling): the decoder adds ⌈side · numerator / denominator⌉ pixels
    // a side (sourceSize()), each standing for denominator / numerator of
    // the picture's pixels, the last one cut by the picture's edge. So
    // the frame covers the picture itself, not the blocks it was coded
    // in, and the cut last pixels count by the share of the picture they
    // stand for. 1 <= numerator <= denominator. A picture shorter than
    // the frame along an axis is interpolated between the pixels added
    // along it, cut or not: decoders reduce only pictures at least the
    // frame's size.
    FrameAccumulator(QSize picture, int numerator, int denominator, QSize frame, QRgb background = 0);

    ~FrameAccumulator();
    FrameAccumulator(const FrameAccumulator &) = delete;
    FrameAccumulator &operator=(const FrameAccumulator &) = delete;

    // The pixels a decoder adds, a side.
    QSize sourceSize() const { return source_; }
    QSize frameSize() const { return frame_; }

    // Adds `count` premultiplied pixels of source row `y`, starting at
    // column `x`. No pixel may be added twice: the caller's format
    // guarantees it. Raises Error (NotAPicture) for a span outside the
    // picture.
    void addSpan(qint64 y, qint64 x, const QRgb *pixels, qint64 count);
    void addRow(qint64 y, const QRgb *pixels) { addSpan(y, 0, pixels, source_.width()); }

    // The frame, each pixel its mean rounded to nearest, premultiplied:
    // Format_ARGB32_Premultiplied, or Format_RGB32 when the caller knows
    // every pixel is opaque.
    QImage frame(bool opaque) const;

    // The frame's sums, in words as wide as its weights need; known only
    // to the accumulator itself.
    class Sums;

private:
    QSize source_, frame_;
    QImage same_;                // the pixels themselves, when the frame is the picture's size
    std::unique_ptr<Sums> sums_; // otherwise
};

// `image` scaled to `size` by the same area averaging, for a picture that
// is already in memory: Format_ARGB32_Premultiplied, or Format_RGB32 when
// `image` has no alpha. Raises Error (Limit) as FrameAccumulator does.
QImage scaleImage(const QImage &image, QSize size);

} // namespace codecs

#endif
