#ifndef PELORIN_CODECS_DECODERS_H
#define PELORIN_CODECS_DECODERS_H

#include "codecs/byte_source.h"

#include <QByteArrayView>
#include <QImage>
#include <QSize>

namespace platform {

// The most memory a metafile decode may take: its file, which libwmf reads
// whole, libwmf's own allocations and the canvas. Raster pictures need no
// such bound: they are reduced while they decode (frame_accumulator.h).
inline constexpr qint64 kMaxDecodeBytes = qint64(256) << 20;

enum class PictureFormat { Unknown, Bmp, Jpeg, Gif, Wmf };

// The format of `data`, recognised by its first bytes, never by a name.
PictureFormat sniffFormat(QByteArrayView data);
PictureFormat sniffFormat(ByteSource &source);

// A decoded picture.
struct DecodedPicture {
    // The picture's own size in pixels, as a viewer shows it: a JPEG after
    // its EXIF orientation, a GIF its logical screen, a metafile its frame
    // at 96 dots per inch.
    QSize size;
    // The whole picture scaled to exactly the frame asked for (its own size
    // when none is): Format_ARGB32_Premultiplied, or Format_RGB32 when the
    // picture has no transparency. A raster picture is area-averaged into
    // the frame while it decodes (JPEG first reduced by DCT scaling, never
    // below the frame), a metafile drawn straight onto it.
    QImage image;
};

// Each probe reads only the header: the picture's own size (as in
// DecodedPicture::size). Raises Error (NotAPicture) when the header is not
// one of that format, or is damaged, and Error (Limit) when the picture is
// beyond what a decode may take (see each decoder for its format's own
// limits), saying why.
//
// Each decode reads the whole picture (a GIF only its first frame) from
// `source` as a stream, holding no more than the frame and a row of it,
// and raises Error (NotAPicture) for anything damaged or cut short: a file
// that decodes only in part is an error, never a half-grey picture. Error
// (Limit) as above, and for a frame too large (FrameAccumulator); Error
// (Io) when the file cannot be read.
QSize probeBmp(ByteSource &source);
DecodedPicture decodeBmp(ByteSource &source, QSize frame);
QSize probeJpeg(ByteSource &source);
DecodedPicture decodeJpeg(ByteSource &source, QSize frame);
QSize probeGif(ByteSource &source);
DecodedPicture decodeGif(ByteSource &source, QSize frame);
QSize probeWmf(ByteSource &source);
DecodedPicture decodeWmf(ByteSource &source, QSize frame);

// By content: the probe or decode of the format sniffFormat() finds.
// Raises Error (NotAPicture) for data of no format we know.
QSize probePicture(ByteSource &source);
DecodedPicture decodePicture(ByteSource &source, QSize frame);

// The same for bytes in memory (the program's own pictures, fuzzing, a
// bitmap read back after it was written), which must outlive the call.
QSize probeBmp(QByteArrayView data);
DecodedPicture decodeBmp(QByteArrayView data, QSize frame);
QSize probeJpeg(QByteArrayView data);
DecodedPicture decodeJpeg(QByteArrayView data, QSize frame);
QSize probeGif(QByteArrayView data);
DecodedPicture decodeGif(QByteArrayView data, QSize frame);
QSize probeWmf(QByteArrayView data);
DecodedPicture decodeWmf(QByteArrayView data, QSize frame);
QSize probePicture(QByteArrayView data);
DecodedPicture decodePicture(QByteArrayView data, QSize frame);

} // namespace platform

#endif
