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

namespace platform {

inline QSize probeBmp(QByteArrayView data)
{
    MemoryByteSource source(data);
    return probeBmp(source);
}

inline QSize probeJpeg(QByteArrayView data)
{
    MemoryByteSource source(data);
    return probeJpeg(source);
}

inline QSize probeGif(QByteArrayView data)
{
    MemoryByteSource source(data);
    return probeGif(source);
}

inline QSize probeWmf(QByteArrayView data)
{
    MemoryByteSource source(data);
    return probeWmf(source);
}

inline QSize probePicture(QByteArrayView data)
{
    MemoryByteSource source(data);
    return probePicture(source);
}

inline Picture decodeJpeg(QByteArrayView data, QSize frame)
{
    MemoryByteSource source(data);
    return decodeJpeg(source, frame);
}

inline Picture decodeGif(QByteArrayView data, QSize frame)
{
    MemoryByteSource source(data);
    return decodeGif(source, frame);
}

inline Picture decodeWmf(QByteArrayView data, QSize frame)
{
    MemoryByteSource source(data);
    return decodeWmf(source, frame);
}

} // namespace platform

#endif
