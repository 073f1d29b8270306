#include "decoders.h"

#include "error.h"

namespace platform {

QSize probeWmf(QByteArrayView)
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("Wmf pictures cannot be read yet"));
}

DecodedPicture decodeWmf(QByteArrayView, QSize)
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("Wmf pictures cannot be read yet"));
}

} // namespace platform
