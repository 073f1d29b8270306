#include "picture.h"

#include "error.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

namespace platform {

QImage decodePicture(const QByteArray &data, const QString &name)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image = reader.read();
    if (image.isNull())
        throw Error(ErrorCode::NotAPicture,
                    QStringLiteral("%1 is not a picture that can be read: %2").arg(name, reader.errorString()));
    return image;
}

QImage loadResourcePicture(const QString &resource)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(ErrorCode::NotFound, QStringLiteral("The picture %1 is missing from the program").arg(resource));
    return decodePicture(file.readAll(), resource);
}

} // namespace platform
