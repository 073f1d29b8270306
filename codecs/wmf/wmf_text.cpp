#include <cmath>

// After Qt's headers: it includes libwmf's.
#include "codecs/wmf/wmf_painter_p.h"

#include <libwmf/defs.h>
#include <libwmf/font.h>
#include <libwmf/macro.h>

#include <ft2build.h>
#include FT_OUTLINE_H

// Text, filled from the outlines of the font's glyphs.

namespace codecs::wmf {

namespace {

constexpr U8 kSymbolCharset = 2;
// A font height of 0 asks Windows for a default height; we take 12 logical
// units.
constexpr double kDefaultFontHeight = 12;
// Underline and strike-out where a face does not say, in ems.
constexpr qreal kUnderlineAt = -0.1;
constexpr qreal kStrikeOutAt = 0.3;
constexpr qreal kLineThickness = 0.05;

// Windows' ANSI code page differs from Latin-1 in 0x80..0x9F.
char32_t fromWindows1252(uchar byte)
{
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : char32_t(byte);
}

FT_UInt symbolGlyph(FT_Face face, uchar byte)
{
    const FT_CharMap active = face->charmap;
    FT_UInt index = 0;
    for (int i = 0; i < face->num_charmaps && index == 0; ++i) {
        const FT_CharMap map = face->charmaps[i];
        if (map->encoding == FT_ENCODING_MS_SYMBOL && FT_Set_Charmap(face, map) == 0)
            index = FT_Get_Char_Index(face, 0xF000 | byte); // symbol fonts sit at U+F0xx
        else if (map->encoding == FT_ENCODING_ADOBE_CUSTOM && FT_Set_Charmap(face, map) == 0)
            index = FT_Get_Char_Index(face, byte);
    }
    if (active)
        FT_Set_Charmap(face, active);
    return index;
}

FT_UInt glyphIndex(FT_Face face, uchar byte, bool symbol)
{
    if (symbol) {
        if (const FT_UInt index = symbolGlyph(face, byte))
            return index;
    }
    return FT_Get_Char_Index(face, fromWindows1252(byte));
}

int moveTo(const FT_Vector *to, void *path)
{
    static_cast<QPainterPath *>(path)->moveTo(to->x, to->y);
    return 0;
}

int lineTo(const FT_Vector *to, void *path)
{
    static_cast<QPainterPath *>(path)->lineTo(to->x, to->y);
    return 0;
}

int conicTo(const FT_Vector *control, const FT_Vector *to, void *path)
{
    static_cast<QPainterPath *>(path)->quadTo(control->x, control->y, to->x, to->y);
    return 0;
}

int cubicTo(const FT_Vector *control1, const FT_Vector *control2, const FT_Vector *to, void *path)
{
    static_cast<QPainterPath *>(path)->cubicTo(control1->x, control1->y, control2->x, control2->y, to->x, to->y);
    return 0;
}

} // namespace

// EXTTEXTOUT's rectangle (with ETO_OPAQUE) and, in the opaque background
// mode, the text's own box get the background colour.
void Canvas::drawTextBackground(const wmfDrawText_t *text)
{
    const QColor background = colour(*WMF_DC_BACKGROUND(text->dc));
    const QRectF cell = rect(text->TL, text->BR);
    if ((text->flags & ETO_OPAQUE) && !cell.isEmpty())
        painter_.fillRect(cell, background);
    if (WMF_DC_OPAQUE(text->dc)) {
        const QPolygonF box{point(text->bbox.TL), point(text->bbox.TR), point(text->bbox.BR), point(text->bbox.BL)};
        if (!box.boundingRect().isEmpty()) {
            QPainterPath path;
            path.addPolygon(box);
            painter_.fillPath(path, background);
        }
    }
}

// Glyph outlines are loaded unscaled, in font units, so one cache serves
// every size of a face.
const Glyph &Canvas::glyph(FT_Face face, FT_UInt index)
{
    const QPair<quintptr, FT_UInt> key(quintptr(face), index);
    auto found = glyphs_.constFind(key);
    if (found != glyphs_.constEnd())
        return *found;
    Glyph glyph;
    FT_Set_Transform(face, nullptr, nullptr); // libwmf's own measuring may have left one
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE) == 0) {
        glyph.advance = face->glyph->advance.x;
        if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            static const FT_Outline_Funcs kToPath{moveTo, lineTo, conicTo, cubicTo, 0, 0};
            FT_Outline_Decompose(&face->glyph->outline, &kToPath, &glyph.outline);
            glyph.outline.closeSubpath();
        }
    }
    return *glyphs_.insert(key, glyph);
}

TextOutline Canvas::textOutline(FT_Face face, const wmfFont *font, const char *text)
{
    TextOutline outline;
    const bool symbol = WMF_FONT_CHARSET(font) == kSymbolCharset;
    const bool kerning = FT_HAS_KERNING(face);
    FT_UInt previous = 0;
    for (const char *at = text; *at; ++at) {
        const FT_UInt index = glyphIndex(face, uchar(*at), symbol);
        FT_Vector delta{0, 0};
        if (kerning && previous && index && FT_Get_Kerning(face, previous, index, FT_KERNING_UNSCALED, &delta) == 0)
            outline.advance += delta.x;
        const Glyph &shape = glyph(face, index);
        outline.path.addPath(shape.outline.translated(outline.advance, 0));
        outline.advance += shape.advance;
        previous = index;
    }
    return outline;
}

// libwmf has laid the text out: `pt` is the first character's origin on the
// baseline, the font height an em in device units and the ratio its width
// to its height. We fill the glyphs' outlines, so text is antialiased,
// rotated and stretched like the rest of the picture.
void Canvas::drawText(const wmfDrawText_t *text)
{
    const wmfFont *font = WMF_DC_FONT(text->dc);
    const FT_Face face = font ? WMF_FONT_FTFACE(font) : nullptr;
    if (!face || face->units_per_EM == 0)
        throw DrawingFailed{wmf_E_DeviceError}; // no outline font to draw the text with
    drawTextBackground(text);
    if (!text->str || !*text->str)
        return;
    const double height = finite(text->font_height) > 0 ? text->font_height
                                                        : kDefaultFontHeight * std::abs(finite(text->dc->pixel_height));
    const double ratio = std::isfinite(text->font_ratio) && text->font_ratio > 0 ? text->font_ratio : 1;
    const qreal em = face->units_per_EM;
    TextOutline outline = textOutline(face, font, text->str);
    if (WMF_TEXT_UNDERLINE(font)) {
        const qreal at = face->underline_position ? face->underline_position : kUnderlineAt * em;
        const qreal thickness = face->underline_thickness ? face->underline_thickness : kLineThickness * em;
        outline.path.addRect(QRectF(0, at - thickness / 2, outline.advance, thickness));
    }
    if (WMF_TEXT_STRIKEOUT(font))
        outline.path.addRect(QRectF(0, kStrikeOutAt * em, outline.advance, kLineThickness * em));
    const qreal perUnit = height / em;
    const QTransform place = QTransform::fromScale(perUnit * ratio, -perUnit) *
                             QTransform().rotate(-WMF_FONT_ESCAPEMENT(font) / 10.0) *
                             QTransform::fromTranslate(point(text->pt).x(), point(text->pt).y());
    painter_.save();
    const QRectF cell = rect(text->TL, text->BR);
    if ((text->flags & ETO_CLIPPED) && !cell.isEmpty())
        painter_.setClipRect(cell, Qt::IntersectClip);
    painter_.fillPath(place.map(outline.path), colour(*WMF_DC_TEXTCOLOR(text->dc)));
    painter_.restore();
}

} // namespace codecs::wmf
