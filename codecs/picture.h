#ifndef PELORIN_CODECS_PICTURE_H
#define PELORIN_CODECS_PICTURE_H

#include <QImage>
#include <QSize>
#include <QString>

namespace codecs {

// A picture: its own size in pixels, as a viewer shows it (a JPEG after
// its EXIF orientation, a GIF its logical screen, a metafile its frame at
// 96 dots per inch), and, where they were needed, its pixels. A picture
// only measured has a size and a null image. A decoded one has the whole
// picture scaled to exactly the frame asked for (its own size when none
// is): Format_ARGB32_Premultiplied, or Format_RGB32 when it has no
// transparency. A raster picture is area-averaged into the frame while it
// decodes (a JPEG first reduced by DCT scaling, never below the frame), a
// metafile drawn straight onto it.
struct Picture {
    QSize size;
    QImage image;

    static Picture of(const QImage &image) { return {image.size(), image}; }
};

// Picture loading of a picture compiled into the program (":/assets/…"),
// pixels and all. Raises Error (NotFound) when there is no such resource,
// NotAPicture when it does not decode.
QImage loadResourcePicture(const QString &resource);

} // namespace codecs

#endif
