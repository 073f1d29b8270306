#ifndef PELORIN_CODECS_FRAME_ACCUMULATOR_H
#define PELORIN_CODECS_FRAME_ACCUMULATOR_H

#include <QImage>
#include <QRgb>
#include <QSize>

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
    FrameAccumulator(QSize source, QSize frame, QRgb background = 0);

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
    // pixel `cellStep`, so that both tile the same length exactly.
    struct Axis {
        qint64 sourcePixels = 0;
        int cells = 0;
        qint64 sourceStep = 0;
        qint64 cellStep = 0;
        static Axis of(qint64 sourcePixels, int cells);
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

} // namespace platform

#endif
