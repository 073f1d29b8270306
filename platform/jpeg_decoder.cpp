#include "decoders.h"

#include "error.h"

namespace platform {

QSize probeJpeg(QByteArrayView)
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("Jpeg pictures cannot be read yet"));
}

DecodedPicture decodeJpeg(QByteArrayView, QSize)
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("Jpeg pictures cannot be read yet"));
}

} // namespace platform
