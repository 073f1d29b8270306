#ifndef PELORIN_CODECS_PICTURE_H
#define PELORIN_CODECS_PICTURE_H

#include <QImage>
#include <QSize>
#include <QString>

namespace platform {

// A loaded picture: its size in pixels and, where they were needed, its
// pixels. A picture loaded only to be measured has a size and no pixels.
struct Picture {
    QSize size;
    QImage pixels;

    static Picture of(const QImage &image) { return {image.size(), image}; }
};

// Picture loading of a picture compiled into the program (":/assets/…"),
// pixels and all. Raises Error (NotFound) when there is no such resource,
// NotAPicture when it does not decode.
QImage loadResourcePicture(const QString &resource);

} // namespace platform

#endif
