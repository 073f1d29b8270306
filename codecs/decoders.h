#ifndef PELORIN_CODECS_DECODERS_H
#define PELORIN_CODECS_DECODERS_H

#include "codecs/byte_source.h"
#include "codecs/picture.h"

#include <QByteArrayView>
#include <QImage>
#include <QSize>

namespace codecs {

// The most memory a metafile decode may take: its file, which libwmf reads
// whole, libwmf's own allocations and the canvas. Raster pictures need no
// such bound: they are reduced while they decode (frame_accumulator.h).
inline constexpr qint64 kMaxDecodeBytes = qint64(256) << 20;

enum class PictureFormat { Unknown, Bmp, Jpeg, Gif, Wmf };

// The format of `data`, recognised by its first bytes, never by a name.
PictureFormat sniffFormat(QByteArrayView data);
PictureFormat sniffFormat(ByteSource &source);

// Each probe reads only the header: the picture's own size (as in
// Picture::size). Raises Error (NotAPicture) when the header is not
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
Picture decodeBmp(ByteSource &source, QSize frame);
QSize probeJpeg(ByteSource &source);
Picture decodeJpeg(ByteSource &source, QSize frame);
QSize probeGif(ByteSource &source);
Picture decodeGif(ByteSource &source, QSize frame);
QSize probeWmf(ByteSource &source);
Picture decodeWmf(ByteSource &source, QSize frame);

// By content: the probe or decode of the format sniffFormat() finds.
// Raises Error (NotAPicture) for data of no format we know.
QSize probePicture(ByteSource &source);
Picture decodePicture(ByteSource &source, QSize frame);

// The same for bytes in memory (a bitmap read back after it was written,
// the program's own pictures), which must outlive the call.
Picture decodeBmp(QByteArrayView data, QSize frame);
Picture decodePicture(QByteArrayView data, QSize frame);

} // namespace codecs

#endif
