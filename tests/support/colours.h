#ifndef PELORIN_TESTS_SUPPORT_COLOURS_H
#define PELORIN_TESTS_SUPPORT_COLOURS_H

// The mean colour of a picture and whether two colours are near, for
// checks that survive scaling and lossy coding. Channels are 0 to 255.
// Pixels are read as QImage::pixel() gives them: a premultiplied image's
// as stored, premultiplied; an opaque one's (RGB32, a decoded JPEG) with
// alpha 255. Free of GoogleTest; support/near_colour.h is its assertion.

#include <QColor>
#include <QImage>
#include <QRgb>

#include <cmath>
#include <cstdlib>

namespace colours {

// The mean of each channel, unrounded. An image without pixels gives 0 in
// every channel.
struct ChannelMeans {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;
};

inline ChannelMeans channelMeans(const QImage &image)
{
    qint64 red = 0, green = 0, blue = 0, alpha = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            red += qRed(p);
            green += qGreen(p);
            blue += qBlue(p);
            alpha += qAlpha(p);
        }
    const double count = double(image.width()) * image.height();
    if (count == 0)
        return {};
    return {double(red) / count, double(green) / count, double(blue) / count, double(alpha) / count};
}

// How meanColour() makes whole channels of the means.
enum class Rounding {
    Down,      // the integer part: a mean of 99.9 is 99
    ToNearest, // halves up: a mean of 99.5 is 100
};

// The mean colour, alpha included (255 for an opaque image).
inline QColor meanColour(const QImage &image, Rounding rounding)
{
    const ChannelMeans mean = channelMeans(image);
    const auto whole = [rounding](double channel) {
        return int(rounding == Rounding::Down ? std::floor(channel) : std::floor(channel + 0.5));
    };
    return QColor(whole(mean.red), whole(mean.green), whole(mean.blue), whole(mean.alpha));
}

// What near() asks of alpha.
enum class Alpha {
    Ignored,         // red, green and blue only
    WithinTolerance, // alpha too, by the same tolerance
    Opaque,          // `actual` exactly opaque, whatever `expected` says
};

// Whether red, green and blue of `actual` each lie within `tolerance` of
// those of `expected`, and its alpha as `alpha` says. Takes QRgb, not
// QColor, since QColor(QRgb) drops alpha: pass a QColor's rgba().
inline bool near(QRgb actual, QRgb expected, int tolerance, Alpha alpha)
{
    const auto within = [tolerance](int a, int b) { return std::abs(a - b) <= tolerance; };
    const bool colour = within(qRed(actual), qRed(expected)) && within(qGreen(actual), qGreen(expected)) &&
                        within(qBlue(actual), qBlue(expected));
    switch (alpha) {
    case Alpha::Ignored:
        return colour;
    case Alpha::WithinTolerance:
        return colour && within(qAlpha(actual), qAlpha(expected));
    case Alpha::Opaque:
        return colour && qAlpha(actual) == 255;
    }
    return false;
}

} // namespace colours

#endif
