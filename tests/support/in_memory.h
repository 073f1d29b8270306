#ifndef PELORIN_TESTS_SUPPORT_IN_MEMORY_H
#define PELORIN_TESTS_SUPPORT_IN_MEMORY_H

// The probes and decodes of decoders.h on bytes in memory, as the tests
// make their pictures. `data` must outlive the call; each raises Error as
// the stream form does. (decodeBmp and decodePicture of bytes are the
// program's own, in decoders.h.)

#include "codecs/byte_source.h"
#include "codecs/decoders.h"

#include <QByteArrayView>
#include <QSize>

namespace codecs {

// Runs `call` on a source of the bytes of `data`.
template <typename Call>
auto onBytes(QByteArrayView data, Call call)
{
    MemoryByteSource source(data);
    return call(source);
}

inline QSize probeBmp(QByteArrayView data)
{
    return onBytes(data, [](ByteSource &s) { return probeBmp(s); });
}
inline QSize probeJpeg(QByteArrayView data)
{
    return onBytes(data, [](ByteSource &s) { return probeJpeg(s); });
}
inline QSize probeGif(QByteArrayView data)
{
    return onBytes(data, [](ByteSource &s) { return probeGif(s); });
}
inline QSize probeWmf(QByteArrayView data)
{
    return onBytes(data, [](ByteSource &s) { return probeWmf(s); });
}
inline QSize probePicture(QByteArrayView data)
{
    return onBytes(data, [](ByteSource &s) { return probePicture(s); });
}

inline Picture decodeJpeg(QByteArrayView data, QSize frame)
{
    return onBytes(data, [frame](ByteSource &s) { return decodeJpeg(s, frame); });
}

inline Picture decodeGif(QByteArrayView data, QSize frame)
{
    return onBytes(data, [frame](ByteSource &s) { return decodeGif(s, frame); });
}

inline Picture decodeWmf(QByteArrayView data, QSize frame)
{
    return onBytes(data, [frame](ByteSource &s) { return decodeWmf(s, frame); });
}

} // namespace codecs

#endif
