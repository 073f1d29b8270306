#ifndef PELORIN_CODECS_WMF_WMF_PAINTER_P_H
#define PELORIN_CODECS_WMF_WMF_PAINTER_P_H

// The device layer libwmf plays a metafile through: it paints with
// QPainter on a transparent canvas.

#include "codecs/wmf/wmf_budget_p.h"
#include "codecs/wmf/wmf_records_p.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTransform>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

// libwmf's headers define short macros (OPAQUE, TRANSPARENT, ALTERNATE, ...),
// so they come after Qt's: a file includes this header after every Qt one.
#include <libwmf/api.h>
#include <libwmf/ipa.h>

namespace codecs::wmf {

// The canvas and the working images are Format_ARGB32_Premultiplied.
inline constexpr int kBytesPerPixel = 4;

// A failure inside a callback; the guard turns it into libwmf's error state.
struct DrawingFailed {
    wmf_error_t error;
};

// A length or coordinate libwmf computed; one that is not finite comes
// from a mapping that divides by zero. Each returns its argument as Qt's
// type, and throws DrawingFailed (wmf_E_BadFormat) for one not finite.
double finite(double value);
QPointF point(const wmfD_Coord &coord);
QRectF rect(const wmfD_Coord &topLeft, const wmfD_Coord &bottomRight); // normalized

// libwmf's colour as Qt's.
QColor colour(const wmfRGB &rgb);

// An image whose bytes are charged to the budget while it lives.
class ChargedImage {
public:
    // A transparent image of `size`; throws DrawingFailed (wmf_E_InsMem)
    // when `budget` or memory cannot take it.
    ChargedImage(Budget &budget, QSize size);
    ~ChargedImage();
    ChargedImage(const ChargedImage &) = delete;
    ChargedImage &operator=(const ChargedImage &) = delete;

    QImage image;

private:
    Budget &budget_;
    qint64 bytes_;
};

struct Glyph {
    QPainterPath outline; // font units, y up
    qreal advance = 0;    // font units
};

struct TextOutline {
    QPainterPath path; // font units, y up, the first character's origin at 0, 0
    qreal advance = 0; // font units
};

// Our device layer: libwmf calls the functions below while it plays the
// metafile, in its device units (points), and we paint on a transparent
// image through a transform from the render box to the image.
class Canvas {
public:
    // A transparent canvas of `size` pixels showing a placeable file's
    // `frame` or else `scanned`, the box libwmf's scan found the drawing
    // in; its working images are charged to `budget`, which must outlive
    // it. Raises Error (Limit) when there is no memory for the canvas.
    Canvas(QSize size, std::optional<Frame> frame, wmfD_Rect scanned, Budget &budget);

    // Fills libwmf's table of device functions (the WMF_OPT_FUNCTION hook).
    static void install(wmfAPI *api);

    // Makes this the canvas that `api`'s device functions paint on, until
    // `api->device_data` is cleared.
    void attach(wmfAPI *api)
    {
        api_ = api;
        api->device_data = this;
    }

    // What has been painted; the canvas is spent.
    QImage takeImage()
    {
        if (painter_.isActive())
            painter_.end();
        return std::move(image_);
    }

private:
    // Runs a callback's body: nothing may be thrown back into libwmf's C.
    template <typename Body>
    static void guarded(wmfAPI *api, Body &&body) noexcept;

    void begin();
    bool mapTo(const wmfDC *dc);
    QRectF frameInDevice(const wmfDC *dc) const;
    qreal scale() const { return std::sqrt(std::abs(toImage_.determinant())); }

    QPen pen(const wmfDC *dc) const;
    std::optional<QBrush> brush(const wmfDC *dc);
    QBrush patternBrush(const wmfBrush *brush);
    QBrush inDevicePixels(QBrush brush) const;
    void fill(const wmfDC *dc, const QPainterPath &path);
    void stroke(const wmfDC *dc, const QPainterPath &path);
    void fillAndStroke(const wmfDC *dc, const QPainterPath &path);
    void paintWithRop(U16 mode, const QRectF &bounds, qreal margin, const std::function<void(QPainter &)> &paint);
    void paintThrough(quint8 table, const QRectF &bounds, qreal margin, std::optional<QRgb> pattern,
                      const std::function<void(QPainter &)> &paint);
    QRect deviceBounds(const QRectF &bounds, qreal margin) const;
    void setClip(const wmfPolyRectangle_t *rects);

    QPainterPath arc(const wmfDrawArc_t *draw, bool pie, bool close) const;
    void drawText(const wmfDrawText_t *text);
    void drawTextBackground(const wmfDrawText_t *text);
    TextOutline textOutline(FT_Face face, const wmfFont *font, const char *text);
    const Glyph &glyph(FT_Face face, FT_UInt index);
    void drawBitmap(const wmfBMP_Draw_t *draw);
    void sampleBitmap(const wmfBMP_Draw_t *draw, const QRect &source, QImage &into);
    void paintBitmap(const wmfBMP_Draw_t *draw, const QRectF &target, const QImage &bitmap, bool shrunk);
    void ropDraw(const wmfROP_Draw_t *draw);
    void flood(const wmfFlood_t *flood, bool surface);
    QPainterPath floodArea(QPoint seed, QRgb colour, bool surface) const;

    static void deviceBegin(wmfAPI *api);
    static void deviceEnd(wmfAPI *api);
    static void floodInterior(wmfAPI *api, wmfFlood_t *flood);
    static void floodExterior(wmfAPI *api, wmfFlood_t *flood);
    static void drawPixel(wmfAPI *api, wmfDrawPixel_t *pixel);
    static void drawPie(wmfAPI *api, wmfDrawArc_t *arc);
    static void drawChord(wmfAPI *api, wmfDrawArc_t *arc);
    static void drawArc(wmfAPI *api, wmfDrawArc_t *arc);
    static void drawEllipse(wmfAPI *api, wmfDrawArc_t *arc);
    static void drawLine(wmfAPI *api, wmfDrawLine_t *line);
    static void polyLine(wmfAPI *api, wmfPolyLine_t *line);
    static void drawPolygon(wmfAPI *api, wmfPolyLine_t *line);
    static void drawPolyPolygon(wmfAPI *api, wmfPolyPoly_t *polygons);
    static void drawRectangle(wmfAPI *api, wmfDrawRectangle_t *rectangle);
    static void ropDrawCallback(wmfAPI *api, wmfROP_Draw_t *draw);
    static void bmpDraw(wmfAPI *api, wmfBMP_Draw_t *draw);
    static void bmpRead(wmfAPI *api, wmfBMP_Read_t *read);
    static void bmpFree(wmfAPI *api, wmfBMP *bmp);
    static void drawTextCallback(wmfAPI *api, wmfDrawText_t *text);
    static void regionFrame(wmfAPI *api, wmfPolyRectangle_t *rects);
    static void regionPaint(wmfAPI *api, wmfPolyRectangle_t *rects);
    static void regionClip(wmfAPI *api, wmfPolyRectangle_t *rects);

    wmfAPI *api_ = nullptr;
    QImage image_;
    QPainter painter_;
    std::optional<Frame> frame_;
    wmfD_Rect scanned_;
    Budget &budget_;
    bool mapped_ = false;
    bool blank_ = false; // the render box is empty: nothing can show
    QTransform toImage_;
    std::optional<QRegion> clip_; // in image pixels
    QHash<QPair<quintptr, FT_UInt>, Glyph> glyphs_;
    std::unordered_map<const void *, std::unique_ptr<ChargedImage>> patterns_; // by the bitmap's data
};

} // namespace codecs::wmf

#endif
