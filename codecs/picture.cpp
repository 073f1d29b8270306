/*
 * Reads a whole resource into memory and decodes it with an empty frame size, which asks for the
 * picture at its own size.
 */
#include "codecs/picture.h"

#include "codecs/decoders.h"
#include "platform/error.h"

#include <QFile>

namespace codecs {

QImage loadResourcePicture(const QString &resource)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        throw platform::Error(platform::ErrorCode::NotFound,
                              QStringLiteral("The picture %1 is missing from the program").arg(resource));
    return decodePicture(file.readAll(), QSize()).image;
}

} // namespace codecs
