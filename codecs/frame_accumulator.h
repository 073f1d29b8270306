#ifndef PELORIN_CODECS_FRAME_ACCUMULATOR_H
#define PELORIN_CODECS_FRAME_ACCUMULATOR_H

#include <QImage>
#include <QRgb>
#include <QSize>

#include <algorithm>
#include <vector>

namespace platform {

// The one scaler of every raster picture: it turns a picture of any size
// into a frame by area averaging while the picture decodes, so that
// nothing of the picture's own size is ever held. Each frame pixel is the
// mean of the source area it covers, every source pixel weighed by the
// exact share of its area that falls into that frame pixel (one straddling
// two frame pixels splits its weight). The sums are integers, so the
// result is exact to its rounding and does not depend on the order in
// which rows arrive: a bottom-up bitmap and an interlaced GIF give what
// the same picture stored top-down does. A frame larger than the picture
// takes each source pixel over the frame pixels it covers, which repeats
// it (box enlargement).
//
// Memory: about 32 bytes a frame pixel (40 with a background; 4 when the
// frame is the picture's own size) and nothing of the picture; a decoder
// adds rows, or pieces of rows, as it has them.
class FrameAccumulator {
public:
    // The most a frame's sums may take: 2 M frame pixels (16 M at the
    // picture's own size).
    static constexpr qint64 kMaxFrameBytes = qint64(64) << 20;

    // Sums a picture of `source` pixels into a frame of `frame` pixels.
    // Pixels never added count as `background` (premultiplied), so a
    // decoder need not add what its format leaves uncovered. Raises Error
    // (Limit) when the frame's sums would take more than kMaxFrameBytes.
    // Both sizes must be non-empty.
    FrameAccumulator(QSize source, QSize frame, QRgb background = 0)
        : FrameAccumulator(source, 1, 1, frame, background)
    {
    }

    // The same for a picture of `picture` pixels that its decoder has
    // already reduced by `numerator` / `denominator` (libjpeg's DCT
    // scaling): the decoder adds ⌈side · numerator / denominator⌉ pixels
    // a side (sourceSize()), each standing for denominator / numerator of
    // the picture's pixels, the last one cut by the picture's edge. So
    // the frame covers the picture itself, not the blocks it was coded
    // in, and the cut last pixels count by the share of the picture they
    // stand for. 1 <= numerator <= denominator.
    FrameAccumulator(QSize picture, int numerator, int denominator, QSize frame, QRgb background = 0);

    // The pixels a decoder adds, a side.
    QSize sourceSize() const { return QSize(int(x_.sourcePixels), int(y_.sourcePixels)); }
    QSize frameSize() const { return QSize(x_.cells, y_.cells); }

    // Adds `count` premultiplied pixels of source row `y`, starting at
    // column `x`. No pixel may be added twice: the caller's format
    // guarantees it. Raises Error (NotAPicture) for a span outside the
    // picture.
    void addSpan(qint64 y, qint64 x, const QRgb *pixels, qint64 count);
    void addRow(qint64 y, const QRgb *pixels) { addSpan(y, 0, pixels, x_.sourcePixels); }

    // The frame, each pixel its mean rounded to nearest, premultiplied:
    // Format_ARGB32_Premultiplied, or Format_RGB32 when the caller knows
    // every pixel is opaque.
    QImage frame(bool opaque) const;

private:
    // One axis in whole units: a source pixel is `sourceStep` long, a frame
    // pixel `cellStep`, and the frame's pixels tile the picture's length
    // exactly; the source pixels tile it too, but for the last one, which
    // may be cut short by the picture's edge.
    struct Axis {
        qint64 sourcePixels = 0;
        int cells = 0;
        qint64 sourceStep = 0;
        qint64 cellStep = 0;
        qint64 lastStep = 0; // the last source pixel's length, at most sourceStep
        static Axis of(qint64 picturePixels, int numerator, int denominator, int cells);
        qint64 length() const { return qint64(cells) * cellStep; }
        qint64 lengthOf(qint64 pixel) const { return pixel == sourcePixels - 1 ? lastStep : sourceStep; }
        // Where source pixel `pixel` ends.
        qint64 endOf(qint64 pixel) const { return std::min((pixel + 1) * sourceStep, length()); }
    };
    // Premultiplied channel sums, in QRgb's channel order from the bottom.
    struct Sum {
        quint64 blue = 0, green = 0, red = 0, alpha = 0;
    };
    // Which source pixels of a row a frame column takes when reducing: the
    // ones wholly inside it, and the share of the one across its right edge.
    struct Column {
        qint64 first = 0; // the first source pixel wholly inside
        qint64 whole = 0; // how many are, the one across the edge next
        quint64 share = 0; // that one's share in this column; 0 when none crosses
        quint64 rest = 0;  // and its share in the next; 0 when it ends at the picture's edge
    };

    void reduceSpan(qint64 x, const QRgb *pixels, qint64 count);
    void enlargeSpan(qint64 x, const QRgb *pixels, qint64 count);

    Axis x_, y_;
    QRgb background_;
    std::vector<Sum> sums_;        // frame pixels, row by row
    std::vector<quint64> covered_; // the weight added to each, when there is a background
    QImage same_;                  // the pixels themselves, when the frame is the picture's size
    std::vector<Column> columns_;  // when reducing across
    std::vector<Sum> row_;         // one span's sums per frame column
    std::vector<quint64> rowWeight_; // and their weights, when there is a background
};

// `image` scaled to `size` by the same area averaging, for a picture that
// is already in memory: Format_ARGB32_Premultiplied, or Format_RGB32 when
// `image` has no alpha. Raises Error (Limit) as FrameAccumulator does.
QImage scaleImage(const QImage &image, QSize size);

} // namespace platform

#endif
