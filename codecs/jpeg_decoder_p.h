#ifndef PELORIN_CODECS_JPEG_DECODER_P_H
#define PELORIN_CODECS_JPEG_DECODER_P_H

#include <QByteArrayView>
#include <QImage>
#include <QSize>

namespace codecs::jpeg {

// libjpeg reduces a picture by numerator / 8 while it decodes (DCT
// scaling), each side rounded up.
inline constexpr unsigned kScaleDenominator = 8;

struct Scale {
    unsigned numerator; // 1 to 8
    QSize size;         // the picture's size at that scale, as libjpeg gives it
};

// The scale a picture stored at `stored` is decoded at for a frame of
// `target` (both in the file's own axes): the smallest at which both sides
// are at least the target's, so that the frame is reduced from at least
// its own size, but the full size where that is 7/8, which libjpeg-turbo
// decodes more slowly; the full size when the picture is smaller than the
// frame.
Scale reducedScale(QSize stored, QSize target);

// The orientation (1–8) of the TIFF block of an Exif segment. A missing,
// damaged or unknown entry counts as 1, as in photo viewers: the pixels are
// intact, only the hint is lost.
int exifOrientation(QByteArrayView tiff);

// Whether `orientation` turns the picture by a quarter, so that it is
// shown with its width and height swapped.
bool swapsAxes(int orientation);

// Turns `image`, as stored, upright as photo viewers do.
QImage orient(QImage image, int orientation);

} // namespace codecs::jpeg

#endif
