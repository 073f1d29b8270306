#ifndef PELORIN_TESTS_SUPPORT_PICTURES_H
#define PELORIN_TESTS_SUPPORT_PICTURES_H

// Small pictures made on the spot, in every format the program reads.

#include "support/gif_writer.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPainter>

#include <stdexcept>
#include <vector>

namespace fixtures {

// A picture of `size` whose left half is `left` and right half `right`, so
// a mean colour and an orientation can both be checked.
inline QImage twoTone(QSize size, QColor left, QColor right)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(right);
    QPainter painter(&image);
    painter.fillRect(0, 0, size.width() / 2, size.height(), left);
    return image;
}

inline QImage flat(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Encodes with Qt's writers ("JPEG", "BMP").
inline QByteArray encode(const QImage &image, const char *format, int quality = 90)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, quality))
        throw std::runtime_error("cannot encode the fixture");
    return data;
}

inline QByteArray jpeg(const QImage &image)
{
    return encode(image, "JPEG", 95);
}

// A BMP of `bits` bits per pixel: 1 and 8 through a palette, 24 and 32 as
// Qt writes them.
inline QByteArray bmp(const QImage &image, int bits = 24)
{
    switch (bits) {
    case 1:
        return encode(image.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither), "BMP");
    case 8:
        return encode(image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither), "BMP");
    case 32:
        return encode(image.convertToFormat(QImage::Format_ARGB32), "BMP");
    default:
        return encode(image.convertToFormat(QImage::Format_RGB32), "BMP");
    }
}

// A one-frame GIF with a full map of 256 colours (support/gif_writer.h).
// With `transparent`, every pixel of colour `transparentColour` is
// transparent; the picture must hold that colour. `interlaced` stores the
// rows in GIF's four passes.
inline QByteArray gif(const QImage &source, bool transparent = false, QColor transparentColour = Qt::white,
                      bool interlaced = false)
{
    const QImage image = source.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    const QList<QRgb> table = image.colorTable();
    std::vector<QRgb> colours(table.begin(), table.end());
    colours.resize(256, qRgb(0, 0, 0));
    gif_fixtures::GifFrame frame{QRect(QPoint(0, 0), image.size())};
    for (int y = 0; y < image.height(); ++y)
        frame.pixels.insert(frame.pixels.end(), image.constScanLine(y), image.constScanLine(y) + image.width());
    frame.interlaced = interlaced;
    if (transparent) {
        frame.transparent = int(table.indexOf(transparentColour.rgb()));
        if (frame.transparent < 0)
            throw std::runtime_error("the fixture's colour table lacks its transparent colour");
    }
    return gif_fixtures::gifOf(image.size(), colours, {frame});
}

} // namespace fixtures

#endif
