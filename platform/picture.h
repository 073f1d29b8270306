#ifndef PELORIN_PLATFORM_PICTURE_H
#define PELORIN_PLATFORM_PICTURE_H

#include <QByteArray>
#include <QImage>
#include <QString>

namespace platform {

// Picture loading: decodes the picture in `data`, recognised by its
// content, not its name. `name` only goes into the error text. Returns a
// non-null image; raises Error (NotAPicture) when the bytes are no picture.
QImage decodePicture(const QByteArray &data, const QString &name);

// Picture loading of a picture compiled into the program (":/assets/…").
// Raises Error (NotFound) when there is no such resource, else as
// decodePicture.
QImage loadResourcePicture(const QString &resource);

} // namespace platform

#endif
