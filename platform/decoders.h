#ifndef PELORIN_PLATFORM_DECODERS_H
#define PELORIN_PLATFORM_DECODERS_H

#include <QByteArrayView>
#include <QImage>
#include <QSize>

namespace platform {

// The most memory one decode may ask for, pixel buffers and a decoder's
// own working buffers together. A picture that would need more is refused
// with Error (Limit) before anything that large is allocated, so a file
// that merely claims to be huge costs nothing.
inline constexpr qint64 kMaxDecodeBytes = qint64(256) << 20;

enum class PictureFormat { Unknown, Bmp, Jpeg, Gif, Wmf };

// The format of `data`, recognised by its first bytes, never by a name.
PictureFormat sniffFormat(QByteArrayView data);

// A decoded picture.
struct DecodedPicture {
    // The picture's own size in pixels, as a viewer shows it: a JPEG after
    // its EXIF orientation, a GIF its logical screen, a metafile its frame
    // at 96 dots per inch.
    QSize size;
    // Its pixels, Format_ARGB32_Premultiplied (or Format_RGB32 when the
    // format has no transparency). A raster decoder may reduce the picture
    // while it decodes (JPEG's DCT scaling), but never below `minimum` in a
    // dimension where the picture itself is larger. A metafile is rendered
    // at exactly `minimum` (at `size` when `minimum` is empty).
    QImage image;
};

// Each probe reads only the header: the picture's own size (as in
// DecodedPicture::size). Raises Error (NotAPicture) when the header is not
// one of that format, or is damaged, and Error (Limit) when the size is
// beyond what a decode may take.
//
// Each decode reads the whole picture (a GIF only its first frame) and
// raises Error (NotAPicture) for anything damaged or cut short: a file that
// decodes only in part is an error, never a half-grey picture. Error
// (Limit) as above.
QSize probeBmp(QByteArrayView data);
DecodedPicture decodeBmp(QByteArrayView data, QSize minimum);
QSize probeJpeg(QByteArrayView data);
DecodedPicture decodeJpeg(QByteArrayView data, QSize minimum);
QSize probeGif(QByteArrayView data);
DecodedPicture decodeGif(QByteArrayView data, QSize minimum);
QSize probeWmf(QByteArrayView data);
DecodedPicture decodeWmf(QByteArrayView data, QSize minimum);

// By content: the probe or decode of the format sniffFormat() finds.
// Raises Error (NotAPicture) for data of no format we know.
QSize probePicture(QByteArrayView data);
DecodedPicture decodePicture(QByteArrayView data, QSize minimum);

} // namespace platform

#endif
