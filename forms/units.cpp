/*
 * Picks the colour to paint with, from the value's own bytes or from the palette.
 */
#include "forms/units.h"

namespace forms {

QColor resolveColour(Colour colour, const QPalette &palette)
{
    // Red is the low byte: 0x000000FF gives (255, 0, 0).
    if (!(colour & kSystemColourFlag))
        return QColor(int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF));
    switch (colour & 0xFF) {
    case 5:
        return palette.color(QPalette::Base);
    case 6:
    case 8:
        return palette.color(QPalette::Text);
    case 15:
        return palette.color(QPalette::Button);
    case 18:
        return palette.color(QPalette::ButtonText);
    // An index without a case paints as WindowText.
    default:
        return palette.color(QPalette::WindowText);
    }
}

} // namespace forms
