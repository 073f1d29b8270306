/*
 * Translates libwmf's C callbacks into calls on the Canvas that api->device_data points to.
 * install() fills the function table before a canvas exists; the pointer is set for playing and
 * cleared by Session::play() afterwards, and without it nothing is drawn. The drawing callbacks
 * run inside guarded(), which turns C++ exceptions into libwmf error codes, and first call
 * mapTo(), whose false result drops the record. bmpRead() and bmpFree() stay outside guarded(), as
 * libwmf's bitmaps are read and freed whether or not there is a canvas.
 */
#include <QPolygonF>

#include <new>

// After Qt's headers: it includes libwmf's.
#include "codecs/wmf/wmf_painter_p.h"

#include <libwmf/defs.h>
#include <libwmf/macro.h>

// The device functions libwmf calls while it plays a metafile: each maps
// the canvas at its first drawing and hands the record's shape to it.

namespace codecs::wmf {

namespace {

// `points` must not be null unless `count` is 0; the callers check this. A count is at most 65535,
// so the U16 index reaches it without wrapping.
QPolygonF polygon(const wmfD_Coord *points, U16 count)
{
    QPolygonF corners;
    corners.reserve(count);
    for (U16 i = 0; i < count; ++i)
        corners << point(points[i]);
    return corners;
}

// Any mode other than WINDING fills by the odd-even rule.
Qt::FillRule fillRule(const wmfDC *dc)
{
    return WMF_DC_POLYFILL(dc) == WINDING ? Qt::WindingFill : Qt::OddEvenFill;
}

} // namespace

// Runs `body` on the attached canvas. libwmf is C code, so no exception may unwind through its
// frames: each is caught here and left in api->err. That error also makes every later guarded
// callback return at once, so drawing stops at the first failure. A null device_data, as during
// Session::scan(), skips the body without an error.
template <typename Body>
void Canvas::guarded(wmfAPI *api, Body &&body) noexcept
{
    if (api->err != wmf_E_None || !api->device_data)
        return;
    try {
        body(*static_cast<Canvas *>(api->device_data));
    } catch (const DrawingFailed &failure) {
        api->err = failure.error;
    } catch (const std::bad_alloc &) {
        api->err = wmf_E_InsMem;
    } catch (...) {
        // Without this last handler, any other exception would leave a noexcept function and end
        // the program.
        api->err = wmf_E_DeviceError;
    }
}

// Passed to libwmf as options.function, so it runs inside wmf_api_create(), ahead of any canvas.
void Canvas::install(wmfAPI *api)
{
    auto *table = static_cast<wmfFunctionReference *>(api->function_reference);
    table->device_begin = deviceBegin;
    table->device_end = deviceEnd;
    table->flood_interior = floodInterior;
    table->flood_exterior = floodExterior;
    table->draw_pixel = drawPixel;
    table->draw_pie = drawPie;
    table->draw_chord = drawChord;
    table->draw_arc = drawArc;
    table->draw_ellipse = drawEllipse;
    table->draw_line = drawLine;
    table->poly_line = polyLine;
    table->draw_polygon = drawPolygon;
    table->draw_polypolygon = drawPolyPolygon;
    table->draw_rectangle = drawRectangle;
    table->rop_draw = ropDrawCallback;
    table->bmp_draw = bmpDraw;
    table->bmp_read = bmpRead;
    table->bmp_free = bmpFree;
    table->draw_text = drawTextCallback;
    table->region_frame = regionFrame;
    table->region_paint = regionPaint;
    table->region_clip = regionClip;
    api->device_data = nullptr; // set by attach() once the canvas exists
}

void Canvas::deviceBegin(wmfAPI *api)
{
    guarded(api, [](Canvas &canvas) { canvas.begin(); });
}

// Ends painting while the canvas is still attached, before decodeWmf() takes the image.
void Canvas::deviceEnd(wmfAPI *api)
{
    guarded(api, [](Canvas &canvas) { canvas.painter_.end(); });
}

void Canvas::floodInterior(wmfAPI *api, wmfFlood_t *flood)
{
    guarded(api, [flood](Canvas &canvas) {
        if (canvas.mapTo(flood->dc))
            canvas.flood(flood, false);
    });
}

void Canvas::floodExterior(wmfAPI *api, wmfFlood_t *flood)
{
    guarded(api, [flood](Canvas &canvas) {
        // The flag depends on the record's type here, while floodInterior() passes false whatever
        // the type.
        if (canvas.mapTo(flood->dc))
            canvas.flood(flood, flood->type == FLOODFILLSURFACE);
    });
}

void Canvas::drawPixel(wmfAPI *api, wmfDrawPixel_t *pixel)
{
    guarded(api, [pixel](Canvas &canvas) {
        // A metafile's pixel is a rectangle in device units and need not match one pixel of the
        // canvas, so it is filled as an area. Its colour comes from the record, not from the
        // brush.
        if (canvas.mapTo(pixel->dc))
            canvas.painter_.fillRect(
                QRectF(point(pixel->pt), QSizeF(finite(pixel->pixel_width), finite(pixel->pixel_height))),
                colour(pixel->color));
    });
}

void Canvas::drawPie(wmfAPI *api, wmfDrawArc_t *arc)
{
    guarded(api, [arc](Canvas &canvas) {
        // Pie, chord and arc share Canvas::arc() and differ in its two flags: a pie sets both, a
        // chord only the second, an arc neither. The arc is open, so it is stroked but not filled.
        if (canvas.mapTo(arc->dc))
            canvas.fillAndStroke(arc->dc, canvas.arc(arc, true, true));
    });
}

void Canvas::drawChord(wmfAPI *api, wmfDrawArc_t *arc)
{
    guarded(api, [arc](Canvas &canvas) {
        if (canvas.mapTo(arc->dc))
            canvas.fillAndStroke(arc->dc, canvas.arc(arc, false, true));
    });
}

void Canvas::drawArc(wmfAPI *api, wmfDrawArc_t *arc)
{
    guarded(api, [arc](Canvas &canvas) {
        if (canvas.mapTo(arc->dc))
            canvas.stroke(arc->dc, canvas.arc(arc, false, false));
    });
}

void Canvas::drawEllipse(wmfAPI *api, wmfDrawArc_t *arc)
{
    guarded(api, [arc](Canvas &canvas) {
        if (!canvas.mapTo(arc->dc))
            return;
        QPainterPath path;
        path.addEllipse(rect(arc->TL, arc->BR));
        canvas.fillAndStroke(arc->dc, path);
    });
}

void Canvas::drawLine(wmfAPI *api, wmfDrawLine_t *line)
{
    guarded(api, [line](Canvas &canvas) {
        if (!canvas.mapTo(line->dc))
            return;
        QPainterPath path(point(line->from));
        path.lineTo(point(line->to));
        canvas.stroke(line->dc, path);
    });
}

void Canvas::polyLine(wmfAPI *api, wmfPolyLine_t *line)
{
    guarded(api, [line](Canvas &canvas) {
        // A single point makes no line, and a null array must not reach polygon().
        if (!canvas.mapTo(line->dc) || line->count < 2 || !line->pt)
            return;
        QPainterPath path;
        path.addPolygon(polygon(line->pt, line->count));
        canvas.stroke(line->dc, path);
    });
}

void Canvas::drawPolygon(wmfAPI *api, wmfPolyLine_t *line)
{
    guarded(api, [line](Canvas &canvas) {
        if (!canvas.mapTo(line->dc) || line->count < 2 || !line->pt)
            return;
        QPainterPath path;
        path.setFillRule(fillRule(line->dc));
        path.addPolygon(polygon(line->pt, line->count));
        // addPolygon() leaves the outline open: three corners give two lines, and closing adds the
        // third side for the pen.
        path.closeSubpath();
        canvas.fillAndStroke(line->dc, path);
    });
}

void Canvas::drawPolyPolygon(wmfAPI *api, wmfPolyPoly_t *polygons)
{
    guarded(api, [polygons](Canvas &canvas) {
        if (!canvas.mapTo(polygons->dc) || !polygons->pt || !polygons->count)
            return;
        // All polygons go into one path so that the fill rule works across them: a square inside a
        // square leaves a hole under odd-even. Filled one by one, the inner square would be
        // painted too.
        QPainterPath path;
        path.setFillRule(fillRule(polygons->dc));
        for (U16 i = 0; i < polygons->npoly; ++i) {
            // An unusable polygon is passed over alone; the others are still drawn.
            if (!polygons->pt[i] || polygons->count[i] < 2)
                continue;
            path.addPolygon(polygon(polygons->pt[i], polygons->count[i]));
            path.closeSubpath();
        }
        canvas.fillAndStroke(polygons->dc, path);
    });
}

void Canvas::drawRectangle(wmfAPI *api, wmfDrawRectangle_t *rectangle)
{
    guarded(api, [rectangle](Canvas &canvas) {
        if (!canvas.mapTo(rectangle->dc))
            return;
        const QRectF box = rect(rectangle->TL, rectangle->BR);
        // addRoundedRect() takes radii, hence the halves: axes of 20 and 10 give radii of 10 and
        // 5. If either axis is zero or negative the corners are square.
        QPainterPath path;
        // width and height are the axes of the rounded corners' ellipses.
        if (finite(rectangle->width) > 0 && finite(rectangle->height) > 0)
            path.addRoundedRect(box, rectangle->width / 2, rectangle->height / 2);
        else
            path.addRect(box);
        canvas.fillAndStroke(rectangle->dc, path);
    });
}

void Canvas::ropDrawCallback(wmfAPI *api, wmfROP_Draw_t *draw)
{
    guarded(api, [draw](Canvas &canvas) {
        if (canvas.mapTo(draw->dc))
            canvas.ropDraw(draw);
    });
}

void Canvas::bmpDraw(wmfAPI *api, wmfBMP_Draw_t *draw)
{
    guarded(api, [draw](Canvas &canvas) {
        if (canvas.mapTo(draw->dc) && draw->bmp.data)
            canvas.drawBitmap(draw);
    });
}

// libwmf drops a bitmap it cannot read (with WMF_OPT_IGNORE_NONFATAL, which
// other records need); a picture without one of its bitmaps is an error.
void Canvas::bmpRead(wmfAPI *api, wmfBMP_Read_t *read)
{
    // An error the reader sets itself is left as it is; only a read that reports success but
    // yields no data is turned into one.
    wmf_ipa_bmp_read(api, read);
    if (api->err == wmf_E_None && !read->bmp.data)
        api->err = wmf_E_BadFormat;
}

void Canvas::bmpFree(wmfAPI *api, wmfBMP *bmp)
{
    // patterns_ is keyed by the address of the bitmap's data, so the entry must go before that
    // memory is freed: a later bitmap could get the same address and be painted with the old
    // pattern. There is no check of api->err, since the bitmap has to be freed after a failure
    // too. The canvas may already be detached.
    if (auto *canvas = static_cast<Canvas *>(api->device_data))
        canvas->patterns_.erase(bmp->data);
    wmf_ipa_bmp_free(api, bmp);
}

void Canvas::drawTextCallback(wmfAPI *api, wmfDrawText_t *text)
{
    guarded(api, [text](Canvas &canvas) {
        if (canvas.mapTo(text->dc))
            canvas.drawText(text);
    });
}

// A region's frame, `width` by `height` device units outside each of its
// rectangles, in the brush libwmf has selected for it.
void Canvas::regionFrame(wmfAPI *api, wmfPolyRectangle_t *rects)
{
    guarded(api, [rects](Canvas &canvas) {
        if (!canvas.mapTo(rects->dc))
            return;
        const qreal width = finite(rects->width);
        const qreal height = finite(rects->height);
        QPainterPath frame;
        // Odd-even leaves the inside of each rectangle bare, as it lies in both the outer and the
        // inner one. With a width of 2, an inner rectangle from 10 to 20 gets an outer one from 8
        // to 22, and only 8 to 10 and 20 to 22 are filled across.
        frame.setFillRule(Qt::OddEvenFill);
        for (unsigned i = 0; i < rects->count; ++i) {
            const QRectF inner = rect(rects->TL[i], rects->BR[i]);
            frame.addRect(inner.adjusted(-width, -height, width, height));
            frame.addRect(inner);
        }
        canvas.fill(rects->dc, frame);
    });
}

void Canvas::regionPaint(wmfAPI *api, wmfPolyRectangle_t *rects)
{
    guarded(api, [rects](Canvas &canvas) {
        if (!canvas.mapTo(rects->dc))
            return;
        QPainterPath region;
        // Under the winding rule an area covered by two rectangles stays filled, where odd-even
        // would leave it bare.
        region.setFillRule(Qt::WindingFill);
        for (unsigned i = 0; i < rects->count; ++i)
            region.addRect(rect(rects->TL[i], rects->BR[i]));
        canvas.fill(rects->dc, region);
    });
}

void Canvas::regionClip(wmfAPI *api, wmfPolyRectangle_t *rects)
{
    guarded(api, [rects](Canvas &canvas) {
        // A clip may come before anything is drawn, so it too goes through mapTo() before
        // setClip() gets the rectangles.
        if (canvas.mapTo(rects->dc))
            canvas.setClip(rects);
    });
}

} // namespace codecs::wmf
