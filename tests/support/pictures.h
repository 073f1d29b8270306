#ifndef PELORIN_TESTS_SUPPORT_PICTURES_H
#define PELORIN_TESTS_SUPPORT_PICTURES_H

// Small pictures made on the spot, in every format the program reads.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <gif_lib.h>

#include <stdexcept>
#include <utility>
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

inline QByteArray jpeg(const QImage &image) { return encode(image, "JPEG", 95); }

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

// A one-frame GIF with giflib. With `transparent`, every pixel of colour
// `transparentColour` is transparent. `interlaced` stores the rows in
// GIF's four passes.
inline QByteArray gif(const QImage &source, bool transparent = false, QColor transparentColour = Qt::white,
                      bool interlaced = false)
{
    const QImage image = source.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    std::vector<GifColorType> colours;
    for (const QRgb c : image.colorTable())
        colours.push_back({GifByteType(qRed(c)), GifByteType(qGreen(c)), GifByteType(qBlue(c))});
    while (colours.size() < 256 || (colours.size() & (colours.size() - 1)))
        colours.push_back({0, 0, 0});

    QByteArray out;
    int error = 0;
    GifFileType *gif = EGifOpen(
        &out,
        [](GifFileType *file, const GifByteType *bytes, int length) {
            static_cast<QByteArray *>(file->UserData)->append(reinterpret_cast<const char *>(bytes), length);
            return length;
        },
        &error);
    ColorMapObject *map = GifMakeMapObject(int(colours.size()), colours.data());
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, image.width(), image.height(), 8, 0, map);
    if (transparent) {
        GraphicsControlBlock control{};
        control.TransparentColor = image.colorTable().indexOf(transparentColour.rgb());
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
    }
    EGifPutImageDesc(gif, 0, 0, image.width(), image.height(), interlaced, nullptr);
    const std::vector<std::pair<int, int>> passes =
        interlaced ? std::vector<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 4}, {1, 2}} : std::vector<std::pair<int, int>>{{0, 1}};
    for (const auto &[first, step] : passes)
        for (int y = first; y < image.height(); y += step)
            EGifPutLine(gif, const_cast<GifPixelType *>(image.constScanLine(y)), image.width());
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

} // namespace fixtures

#endif
