#ifndef PELORIN_PLATFORM_JPEG_DECODER_P_H
#define PELORIN_PLATFORM_JPEG_DECODER_P_H

#include <QSize>

namespace platform::jpeg {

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
// its own size; the full size when the picture is smaller than the frame.
Scale reducedScale(QSize stored, QSize target);

} // namespace platform::jpeg

#endif
