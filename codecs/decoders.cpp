/*
 * A picture's leading bytes choose its decoder, which is then given the same source and reads it
 * from wherever it needs, since sniffing reads by offset and moves no position. Data of no known
 * format ends in an error instead of a result. The overloads for bytes in memory wrap them in a
 * temporary source and take the same path.
 */
#include "codecs/decoders.h"

#include "platform/error.h"

namespace codecs {

namespace {

bool startsWith(QByteArrayView data, QByteArrayView prefix)
{
    // The length test must come first: first() may not be asked for more bytes than there are.
    return data.size() >= prefix.size() && data.first(prefix.size()) == prefix;
}

quint16 word(QByteArrayView data, qsizetype at)
{
    // Low byte first, so 09 00 gives 9. Without quint8, a signed char of 0x80 or more would set
    // all the higher bits. The caller makes sure that at + 1 is inside.
    return quint16(quint8(data[at]) | quint8(data[at + 1]) << 8);
}

[[noreturn]] void unknownFormat()
{
    throw platform::Error(platform::ErrorCode::NotAPicture,
                          QStringLiteral("The file is no BMP, JPEG, GIF or WMF picture"));
}

} // namespace

// The most bytes sniffFormat() looks at: a plain metafile's header.
constexpr qint64 kSignatureBytes = 18;

PictureFormat sniffFormat(QByteArrayView data)
{
    // The signatures all differ in their first byte, so the order of these tests does not matter.
    if (startsWith(data, "\xFF\xD8\xFF"))
        return PictureFormat::Jpeg;
    if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a"))
        return PictureFormat::Gif;
    if (startsWith(data, "BM"))
        return PictureFormat::Bmp;
    if (startsWith(data, "\xD7\xCD\xC6\x9A")) // a placeable metafile
        return PictureFormat::Wmf;
    // A plain metafile header: type 1 (memory) or 2 (disk), 9 words long,
    // version 1.0 or 3.0.
    if (data.size() >= 18 && (word(data, 0) == 1 || word(data, 0) == 2) && word(data, 2) == 9 &&
        (word(data, 4) == 0x0100 || word(data, 4) == 0x0300))
        return PictureFormat::Wmf;
    return PictureFormat::Unknown;
}

PictureFormat sniffFormat(ByteSource &source)
{
    // A shorter file gives fewer bytes, which the length checks above allow for.
    return sniffFormat(source.bytesAt(0, kSignatureBytes));
}

QSize probePicture(ByteSource &data)
{
    switch (sniffFormat(data)) {
    case PictureFormat::Bmp:
        return probeBmp(data);
    case PictureFormat::Jpeg:
        return probeJpeg(data);
    case PictureFormat::Gif:
        return probeGif(data);
    case PictureFormat::Wmf:
        return probeWmf(data);
    case PictureFormat::Unknown:
        // Leaves the switch for unknownFormat(), which never returns, so no path lacks a result.
        break;
    }
    unknownFormat();
}

Picture decodePicture(ByteSource &data, QSize frame)
{
    switch (sniffFormat(data)) {
    case PictureFormat::Bmp:
        return decodeBmp(data, frame);
    case PictureFormat::Jpeg:
        return decodeJpeg(data, frame);
    case PictureFormat::Gif:
        return decodeGif(data, frame);
    case PictureFormat::Wmf:
        return decodeWmf(data, frame);
    case PictureFormat::Unknown:
        break;
    }
    unknownFormat();
}

namespace {

// Runs `call` on a source of the bytes of `data`.
template <typename Call>
auto inMemory(QByteArrayView data, Call call)
{
    MemoryByteSource source(data);
    // The source ends with this call, so what `call` returns must not refer to it.
    return call(source);
}

} // namespace

Picture decodeBmp(QByteArrayView data, QSize frame)
{
    // The ByteSource parameter selects the other overload, so this does not call itself.
    return inMemory(data, [frame](ByteSource &s) { return decodeBmp(s, frame); });
}

Picture decodePicture(QByteArrayView data, QSize frame)
{
    return inMemory(data, [frame](ByteSource &s) { return decodePicture(s, frame); });
}

} // namespace codecs
