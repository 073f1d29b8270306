#ifndef PELORIN_FORMS_UNITS_H
#define PELORIN_FORMS_UNITS_H

#include <QColor>
#include <QPalette>
#include <QRect>

#include <cstdint>

namespace forms {

// The window is laid out in twips, 1440 to the inch. Qt's logical pixels
// are 96 to the inch whatever the screen, so 15 twips are one pixel and the
// layout is the same on every display; Qt scales it for high-density ones.
inline constexpr int kTwipsPerPixel = 15;

constexpr int twipsToPixels(int twips)
{
    return twips / kTwipsPerPixel;
}
constexpr float pixelsToTwips(int pixels)
{
    return float(pixels) * kTwipsPerPixel;
}

// A rectangle given as left, top, width and height in twips.
constexpr QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(twipsToPixels(left), twipsToPixels(top), twipsToPixels(width), twipsToPixels(height));
}

// A colour as the controls take it: either explicit, laid out
// 0x00BBGGRR, or a system colour (high bit set, low byte the system colour
// index), which follows the user's colour scheme.
using Colour = std::uint32_t;

inline constexpr Colour kSystemColourFlag = 0x80000000u;
inline constexpr Colour kSystemWindowBackground = kSystemColourFlag | 5;
inline constexpr Colour kSystemWindowText = kSystemColourFlag | 8;
inline constexpr Colour kSystemButtonText = kSystemColourFlag | 18;

// The colour to paint with: an explicit colour as it stands, a system
// colour from the matching role of `palette` (window background: Base,
// window text: Text, button text: ButtonText, button face: Button).
QColor resolveColour(Colour colour, const QPalette &palette);

} // namespace forms

#endif
