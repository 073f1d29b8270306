#include "decoders.h"

#include "error.h"

namespace platform {

QSize probeGif(QByteArrayView)
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("Gif pictures cannot be read yet"));
}

DecodedPicture decodeGif(QByteArrayView, QSize)
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("Gif pictures cannot be read yet"));
}

} // namespace platform
