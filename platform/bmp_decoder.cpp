/*
 * Probing and decoding BMP data both raise Error (NotAPicture) at once, whatever bytes or size
 * they are given.
 */
#include "decoders.h"

#include "error.h"

namespace platform {

QSize probeBmp(QByteArrayView)
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("Bmp pictures cannot be read yet"));
}

DecodedPicture decodeBmp(QByteArrayView, QSize)
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("Bmp pictures cannot be read yet"));
}

} // namespace platform
