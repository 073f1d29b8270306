#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

// After Qt's headers: it includes libwmf's.
#include "codecs/wmf/wmf_painter_p.h"

#include <libwmf/defs.h>
#include <libwmf/macro.h>

// Painting through raster operations, which combine with what the canvas
// holds: fills and strokes in the DC's SETROP2 mode, bitmaps, PATBLT and
// flood fills.

namespace codecs::wmf {

namespace {

// A ternary raster operation (pattern, source, destination) on one byte
// per channel; `table` is the operation's truth table, the third byte of
// its code: bit (p << 2 | s << 1 | d) is the result for those input bits.
quint8 rasterOp(quint8 table, quint8 pattern, quint8 source, quint8 destination)
{
    quint8 result = 0;
    for (int inputs = 0; inputs < 8; ++inputs) {
        if (!(table & (1 << inputs)))
            continue;
        const quint8 p = inputs & 4 ? pattern : quint8(~pattern);
        const quint8 s = inputs & 2 ? source : quint8(~source);
        const quint8 d = inputs & 1 ? destination : quint8(~destination);
        result |= p & s & d;
    }
    return result;
}

// The truth table of a binary raster operation (SETROP2: R2_BLACK = 1 to
// R2_WHITE = 16) of pen and destination, as a ternary one.
quint8 binaryRopTable(U16 mode)
{
    const int table = (mode - 1) & 0xF; // bit (p << 1 | d)
    quint8 ternary = 0;
    for (int inputs = 0; inputs < 8; ++inputs) {
        const int p = (inputs >> 2) & 1;
        const int d = inputs & 1;
        if (table & (1 << (p << 1 | d)))
            ternary |= quint8(1 << inputs);
    }
    return ternary;
}

constexpr quint8 kCopyPattern = 0xF0; // PATCOPY: the result is the pattern
constexpr quint8 kCopySource = 0xCC;  // SRCCOPY: the result is the source
constexpr quint8 kKeepDestination = 0xAA;

quint8 ropTable(U32 rop)
{
    return quint8(rop >> 16);
}

// Whether a raster operation's result depends on the pen or brush colour.
bool usesPattern(quint8 table)
{
    return (table >> 4) != (table & 0x0F);
}

// A premultiplied pixel as it looks on white paper, where the metafile
// was meant to be played.
QRgb onPaper(QRgb pixel)
{
    const int paper = 255 - qAlpha(pixel);
    return qRgb(qRed(pixel) + paper, qGreen(pixel) + paper, qBlue(pixel) + paper);
}

// The largest difference of two colours in a channel (0..255).
int colourDistance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// How a raster operation leaves a pixel of our transparent canvas. The
// operations were made for paper, so the pixel is taken as it would look
// on white; when the result is that same colour the pixel is left alone,
// so that a mask blitted with AND or a sprite with OR (black around it)
// keeps the canvas transparent around the shape. `coverage` (0..255)
// blends the result in at antialiased edges.
QRgb applyRop(QRgb canvas, quint8 table, QRgb pattern, QRgb source, int coverage)
{
    const QRgb onWhite = onPaper(canvas);
    const QRgb result = qRgb(rasterOp(table, quint8(qRed(pattern)), quint8(qRed(source)), quint8(qRed(onWhite))),
                             rasterOp(table, quint8(qGreen(pattern)), quint8(qGreen(source)), quint8(qGreen(onWhite))),
                             rasterOp(table, quint8(qBlue(pattern)), quint8(qBlue(source)), quint8(qBlue(onWhite))));
    if (result == onWhite)
        return canvas;
    const auto blend = [coverage](int from, int to) { return (from * (255 - coverage) + to * coverage + 127) / 255; };
    return qRgba(blend(qRed(canvas), qRed(result)), blend(qGreen(canvas), qGreen(result)),
                 blend(qBlue(canvas), qBlue(result)), blend(qAlpha(canvas), 255));
}

// A flood fill stops at pixels within this distance (per channel, 0..255)
// of its border colour, so that an antialiased border holds it; a surface
// fill takes only pixels of its colour.
constexpr int kBorderTolerance = 128;
constexpr int kSurfaceTolerance = 8;

// An embedded bitmap is sampled at up to twice the pixels it covers on our
// canvas in each direction, and smoothed down from there.
constexpr int kBitmapOversampling = 2;

// A hatch's gaps show the background colour in the opaque background mode.
void fillWith(QPainter &painter, const wmfDC *dc, const QPainterPath &path, const QBrush &brush)
{
    if (WMF_BRUSH_STYLE(WMF_DC_BRUSH(dc)) == BS_HATCHED && WMF_DC_OPAQUE(dc))
        painter.fillPath(path, colour(*WMF_DC_BACKGROUND(dc)));
    painter.fillPath(path, brush);
}

} // namespace

// Fills with the DC's brush through its raster operation; an operation
// that ignores the brush (R2_NOT) works without one too.
void Canvas::fill(const wmfDC *dc, const QPainterPath &path)
{
    const std::optional<QBrush> fillBrush = brush(dc);
    const U16 mode = WMF_DC_ROP(dc);
    if (!fillBrush && (mode == R2_COPYPEN || usesPattern(binaryRopTable(mode))))
        return;
    const QBrush used = fillBrush.value_or(QBrush(Qt::black));
    paintWithRop(mode, path.boundingRect(), 1, [&](QPainter &painter) { fillWith(painter, dc, path, used); });
}

void Canvas::stroke(const wmfDC *dc, const QPainterPath &path)
{
    if (WMF_PEN_STYLE(WMF_DC_PEN(dc)) == PS_NULL)
        return;
    const QPen strokePen = pen(dc);
    paintWithRop(WMF_DC_ROP(dc), path.boundingRect(), strokePen.widthF(),
                 [&](QPainter &painter) { painter.strokePath(path, strokePen); });
}

void Canvas::fillAndStroke(const wmfDC *dc, const QPainterPath &path)
{
    fill(dc, path);
    stroke(dc, path);
}

void Canvas::paintWithRop(U16 mode, const QRectF &bounds, qreal margin, const std::function<void(QPainter &)> &paint)
{
    if (mode == R2_NOP)
        return;
    if (mode < R2_BLACK || mode > R2_WHITE || mode == R2_COPYPEN) {
        paint(painter_);
        return;
    }
    paintThrough(binaryRopTable(mode), bounds, margin, std::nullopt, paint);
}

QRect Canvas::deviceBounds(const QRectF &bounds, qreal margin) const
{
    const qreal pad = margin + 1;
    QRect area = toImage_.mapRect(bounds).adjusted(-pad, -pad, pad, pad).toAlignedRect() & image_.rect();
    if (clip_)
        area &= clip_->boundingRect();
    return area;
}

// Paints on a layer of our own and combines it with the canvas through a
// raster operation: `paint` gives the shape and, unless `pattern` is
// given, its colour.
void Canvas::paintThrough(quint8 table, const QRectF &bounds, qreal margin, std::optional<QRgb> pattern,
                          const std::function<void(QPainter &)> &paint)
{
    const QRect area = deviceBounds(bounds, margin);
    if (area.isEmpty())
        return;
    ChargedImage layer(budget_, area.size());
    {
        QPainter painter(&layer.image);
        painter.setRenderHints(painter_.renderHints());
        if (clip_)
            painter.setClipRegion(clip_->translated(-area.topLeft()));
        painter.setWorldTransform(toImage_ * QTransform::fromTranslate(-area.left(), -area.top()));
        paint(painter);
    }
    for (int y = 0; y < area.height(); ++y) {
        const auto *from = reinterpret_cast<const QRgb *>(layer.image.constScanLine(y));
        auto *to = reinterpret_cast<QRgb *>(image_.scanLine(area.top() + y)) + area.left();
        for (int x = 0; x < area.width(); ++x) {
            const int coverage = qAlpha(from[x]);
            if (coverage == 0)
                continue;
            const QRgb source = qUnpremultiply(from[x]);
            to[x] = applyRop(to[x], table, pattern.value_or(source), source, coverage);
        }
    }
}

// Samples `source` (columns and rows of the bitmap's crop, rows counted
// from the top) into `into`, each sample at the centre of its share.
// libwmf counts bitmap rows from the bottom, and the crop's y from there.
void Canvas::sampleBitmap(const wmfBMP_Draw_t *draw, const QRect &source, QImage &into)
{
    wmfBMP bmp = draw->bmp;
    const qint64 columns = into.width();
    const qint64 rows = into.height();
    for (qint64 row = 0; row < rows; ++row) {
        const qint64 fromTop = source.top() + (row * 2 + 1) * source.height() / (rows * 2);
        const unsigned y = draw->crop.y + unsigned(draw->crop.h - 1 - fromTop);
        auto *line = reinterpret_cast<QRgb *>(into.scanLine(int(row)));
        for (qint64 column = 0; column < columns; ++column) {
            const qint64 fromLeft = source.left() + (column * 2 + 1) * source.width() / (columns * 2);
            const unsigned x = draw->crop.x + unsigned(fromLeft);
            wmfRGB rgb;
            // The opacity libwmf returns comes from the fourth byte of a
            // 32-bit pixel, which Windows ignores: every pixel is opaque.
            if (wmf_ipa_bmp_color(api_, &bmp, &rgb, x, y) < 0)
                throw DrawingFailed{wmf_E_BadFormat};
            line[column] = qRgb(rgb.r, rgb.g, rgb.b);
        }
    }
}

// Only the part of the bitmap that shows is sampled, in whole bitmap
// pixels, at up to kBitmapOversampling samples per image pixel: a bitmap
// stretched far beyond the canvas costs no more than the canvas.
void Canvas::drawBitmap(const wmfBMP_Draw_t *draw)
{
    const QSize crop(draw->crop.w, draw->crop.h);
    const QRectF target(point(draw->pt),
                        QSizeF(crop.width() * finite(draw->pixel_width), crop.height() * finite(draw->pixel_height)));
    const QRect visible = deviceBounds(target, 0);
    const QRectF onImage = toImage_.mapRect(target);
    if (visible.isEmpty() || crop.isEmpty() || onImage.isEmpty())
        return;
    const auto first = [](qreal from, qreal offset, qreal length, int pixels) {
        return std::clamp(int(std::floor((from - offset) / length * pixels)), 0, pixels - 1);
    };
    const auto last = [](qreal to, qreal offset, qreal length, int pixels) {
        return std::clamp(int(std::ceil((to - offset) / length * pixels)), 1, pixels);
    };
    const int left = first(visible.left(), onImage.left(), onImage.width(), crop.width());
    const int top = first(visible.top(), onImage.top(), onImage.height(), crop.height());
    const int right = std::max(left + 1, last(visible.right() + 1, onImage.left(), onImage.width(), crop.width()));
    const int bottom = std::max(top + 1, last(visible.bottom() + 1, onImage.top(), onImage.height(), crop.height()));
    const QRect source(QPoint(left, top), QPoint(right - 1, bottom - 1));
    const QSize sampled(std::min(source.width(), kBitmapOversampling * visible.width()),
                        std::min(source.height(), kBitmapOversampling * visible.height()));
    ChargedImage bitmap(budget_, sampled);
    sampleBitmap(draw, source, bitmap.image);
    const QRectF part(
        target.left() + target.width() * left / crop.width(), target.top() + target.height() * top / crop.height(),
        target.width() * source.width() / crop.width(), target.height() * source.height() / crop.height());
    const QRectF partOnImage = toImage_.mapRect(part);
    paintBitmap(draw, part, bitmap.image,
                partOnImage.width() < source.width() || partOnImage.height() < source.height());
}

// Windows stretches a bitmap up by repeating its pixels; shrunk, it is
// smoothed so that a photograph keeps its look in a small picture.
void Canvas::paintBitmap(const wmfBMP_Draw_t *draw, const QRectF &target, const QImage &bitmap, bool shrunk)
{
    const quint8 table = ropTable(draw->type);
    if (table == kKeepDestination)
        return;
    const auto paint = [&](QPainter &painter) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, shrunk);
        painter.drawImage(target, bitmap);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    };
    if (table == kCopySource) {
        paint(painter_);
        return;
    }
    const QRgb pattern = colour(*WMF_BRUSH_COLOR(WMF_DC_BRUSH(draw->dc))).rgb();
    paintThrough(table, target, 0, pattern, paint);
}

// PATBLT, and a DIBBITBLT without a bitmap.
void Canvas::ropDraw(const wmfROP_Draw_t *draw)
{
    const QRectF area = rect(draw->TL, draw->BR);
    const quint8 table = ropTable(draw->ROP);
    if (table == kKeepDestination)
        return;
    const std::optional<QBrush> patternFill = brush(draw->dc);
    if (table == kCopyPattern) {
        if (patternFill) {
            QPainterPath path;
            path.addRect(area);
            fillWith(painter_, draw->dc, path, *patternFill);
        }
        return;
    }
    if (usesPattern(table) && !patternFill)
        return;
    const QRgb pattern = colour(*WMF_BRUSH_COLOR(WMF_DC_BRUSH(draw->dc))).rgb();
    paintThrough(table, area, 0, pattern, [&](QPainter &painter) { painter.fillRect(area, Qt::black); });
}

// The area a flood fill from `seed` reaches, in image pixels, as runs of
// pixels row by row. Each row's runs are found once and the rows next to
// a run are searched for runs of their own; the stack holds run starts as
// pixel indices, at most two for each pixel.
QPainterPath Canvas::floodArea(QPoint seed, QRgb colour, bool surface) const
{
    const int width = image_.width();
    const int height = image_.height();
    const auto matches = [&](int x, int y) {
        const int apart = colourDistance(onPaper(reinterpret_cast<const QRgb *>(image_.constScanLine(y))[x]), colour);
        return surface ? apart <= kSurfaceTolerance : apart > kBorderTolerance;
    };
    std::vector<bool> reached(std::size_t(width) * std::size_t(height), false);
    const auto index = [width](int x, int y) { return std::size_t(y) * std::size_t(width) + std::size_t(x); };
    QPainterPath area;
    std::vector<quint32> pending{quint32(index(seed.x(), seed.y()))};
    while (!pending.empty()) {
        const int y = int(pending.back() / quint32(width));
        const int x = int(pending.back() % quint32(width));
        pending.pop_back();
        if (reached[index(x, y)] || !matches(x, y))
            continue;
        int left = x;
        int right = x;
        while (left > 0 && !reached[index(left - 1, y)] && matches(left - 1, y))
            --left;
        while (right < width - 1 && !reached[index(right + 1, y)] && matches(right + 1, y))
            ++right;
        for (int at = left; at <= right; ++at)
            reached[index(at, y)] = true;
        area.addRect(QRectF(left, y, right - left + 1, 1));
        for (const int next : {y - 1, y + 1}) {
            if (next < 0 || next >= height)
                continue;
            bool inRun = false;
            for (int at = left; at <= right; ++at) {
                const bool open = !reached[index(at, next)] && matches(at, next);
                if (open && !inRun)
                    pending.push_back(quint32(index(at, next)));
                inRun = open;
            }
        }
    }
    return area;
}

// FLOODFILL fills up to a border colour, EXTFLOODFILL's surface mode the
// area of one colour, both with the DC's brush.
void Canvas::flood(const wmfFlood_t *flood, bool surface)
{
    const QPoint seed = toImage_.map(point(flood->pt)).toPoint();
    if (!image_.rect().contains(seed) || (clip_ && !clip_->contains(seed)))
        return;
    const qint64 reachedBytes = qint64(image_.width()) * image_.height() / 8;
    if (!budget_.take(reachedBytes))
        throw DrawingFailed{wmf_E_InsMem};
    QPainterPath area;
    try {
        area = floodArea(seed, colour(flood->color).rgb(), surface);
    } catch (...) {
        budget_.give(reachedBytes);
        throw;
    }
    budget_.give(reachedBytes);
    area.setFillRule(Qt::WindingFill);
    fill(flood->dc, toImage_.inverted().map(area));
}

} // namespace codecs::wmf
