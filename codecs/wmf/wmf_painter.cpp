#include <QPen>

#include <algorithm>
#include <cmath>
#include <cstdlib>

// After Qt's headers: it includes libwmf's.
#include "codecs/wmf/wmf_painter_p.h"

#include <libwmf/defs.h>
#include <libwmf/macro.h>

// The canvas: its mapping from libwmf's device space to the image, its
// pens, brushes and clip region, and the outlines of arcs.

namespace codecs::wmf {

namespace {

// Mapping modes whose scale comes from the window and viewport extents.
constexpr U16 kIsotropic = 7;
constexpr U16 kAnisotropic = 8;

// The widest pen Qt takes, in pixels.
constexpr qreal kWidestPen = (1 << 15) - 1;

// A clip region of more rectangles than this is taken as their bounding
// box: uniting rectangles one by one costs their count squared.
constexpr unsigned kLargestClipRegion = 4096;

Qt::PenStyle dashes(const wmfPen *pen)
{
    switch (WMF_PEN_STYLE(pen)) {
    case PS_DASH:
        return Qt::DashLine;
    case PS_DOT:
    case PS_ALTERNATE:
        return Qt::DotLine;
    case PS_DASHDOT:
        return Qt::DashDotLine;
    case PS_DASHDOTDOT:
        return Qt::DashDotDotLine;
    default:
        return Qt::SolidLine;
    }
}

Qt::PenCapStyle ends(const wmfPen *pen)
{
    switch (WMF_PEN_ENDCAP(pen)) {
    case PS_ENDCAP_SQUARE:
        return Qt::SquareCap;
    case PS_ENDCAP_FLAT:
        return Qt::FlatCap;
    default:
        return Qt::RoundCap;
    }
}

Qt::PenJoinStyle joins(const wmfPen *pen)
{
    switch (WMF_PEN_JOIN(pen)) {
    case PS_JOIN_BEVEL:
        return Qt::BevelJoin;
    case PS_JOIN_MITER:
        return Qt::MiterJoin;
    default:
        return Qt::RoundJoin;
    }
}

Qt::BrushStyle hatches(U16 hatch)
{
    switch (hatch) {
    case HS_HORIZONTAL:
        return Qt::HorPattern;
    case HS_VERTICAL:
        return Qt::VerPattern;
    case HS_FDIAGONAL:
        return Qt::FDiagPattern;
    case HS_BDIAGONAL:
        return Qt::BDiagPattern;
    case HS_CROSS:
        return Qt::CrossPattern;
    default:
        return Qt::DiagCrossPattern;
    }
}

} // namespace

double finite(double value)
{
    if (!std::isfinite(value))
        throw DrawingFailed{wmf_E_BadFormat};
    return value;
}

QPointF point(const wmfD_Coord &coord)
{
    return QPointF(finite(coord.x), finite(coord.y));
}

QRectF rect(const wmfD_Coord &topLeft, const wmfD_Coord &bottomRight)
{
    return QRectF(point(topLeft), point(bottomRight)).normalized();
}

QColor colour(const wmfRGB &rgb)
{
    return QColor(rgb.r, rgb.g, rgb.b);
}

ChargedImage::ChargedImage(Budget &budget, QSize size)
    : budget_(budget), bytes_(qint64(size.width()) * size.height() * kBytesPerPixel)
{
    if (!budget_.take(bytes_))
        throw DrawingFailed{wmf_E_InsMem};
    image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
        budget_.give(bytes_);
        throw DrawingFailed{wmf_E_InsMem};
    }
    image.fill(Qt::transparent);
}

ChargedImage::~ChargedImage()
{
    budget_.give(bytes_);
}

Canvas::Canvas(QSize size, std::optional<Frame> frame, wmfD_Rect scanned, Budget &budget)
    : image_(size, QImage::Format_ARGB32_Premultiplied), frame_(frame), scanned_(scanned), budget_(budget)
{
    if (image_.isNull())
        tooLarge(QStringLiteral("there is no memory for its canvas"));
    image_.fill(Qt::transparent);
}

void Canvas::begin()
{
    if (!painter_.begin(&image_))
        throw DrawingFailed{wmf_E_DeviceError};
    painter_.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
}

// The transform is fixed at the first drawing: a placeable file's frame is
// in logical units, and where it lies in libwmf's device space depends on
// the window origin and extent that the first records set. When the frame
// misses everything the metafile draws, our reading of its mapping is wrong
// and we show what it draws instead.
bool Canvas::mapTo(const wmfDC *dc)
{
    if (mapped_)
        return !blank_;
    mapped_ = true;
    QRectF box = QRectF(QPointF(scanned_.TL.x, scanned_.TL.y), QPointF(scanned_.BR.x, scanned_.BR.y)).normalized();
    if (frame_) {
        const QRectF frame = frameInDevice(dc);
        if (frame.isValid() && (box.isEmpty() || frame.intersects(box)))
            box = frame;
    }
    if (!(box.width() > 0 && box.height() > 0 && std::isfinite(box.width()) && std::isfinite(box.height()))) {
        blank_ = true;
        return false;
    }
    const qreal sx = image_.width() / box.width();
    const qreal sy = image_.height() / box.height();
    toImage_ = QTransform(sx, 0, 0, sy, -box.left() * sx, -box.top() * sy);
    painter_.setWorldTransform(toImage_);
    return true;
}

// libwmf maps a logical x to (x - window origin) * pixel width, the pixel
// width taking the window extent's sign in the fixed mapping modes. Its
// viewport origin (SETVIEWPORTORG, rare in files) we leave out: the frame
// missing the drawing then shows the drawing.
QRectF Canvas::frameInDevice(const wmfDC *dc) const
{
    double sx = dc->pixel_width;
    double sy = dc->pixel_height;
    if (dc->map_mode != kIsotropic && dc->map_mode != kAnisotropic) {
        if (dc->Window.width < 0)
            sx = -sx;
        if (dc->Window.height < 0)
            sy = -sy;
    }
    const QPointF corner1((double(frame_->left) - dc->Window.Ox) * sx, (double(frame_->top) - dc->Window.Oy) * sy);
    const QPointF corner2((double(frame_->right) - dc->Window.Ox) * sx, (double(frame_->bottom) - dc->Window.Oy) * sy);
    return QRectF(corner1, corner2).normalized();
}

// Pens are laid out in image pixels: Qt takes no pen wider than kWidestPen
// in whatever units, and a frame of 32767 units at one inch gives points by
// the million. Windows draws every pen at least one device pixel wide.
QPen Canvas::pen(const wmfDC *dc) const
{
    const wmfPen *source = WMF_DC_PEN(dc);
    const qreal pixelsWide = std::abs(finite(WMF_PEN_WIDTH(source))) * scale();
    QPen pen(QBrush(colour(*WMF_PEN_COLOR(source))), std::clamp(pixelsWide, qreal(1), kWidestPen), dashes(source),
             ends(source), joins(source));
    pen.setCosmetic(true);
    return pen;
}

// Hatches and patterns are laid out in device pixels, as Windows does.
QBrush Canvas::inDevicePixels(QBrush brush) const
{
    brush.setTransform(toImage_.inverted());
    return brush;
}

// The DC's brush; none for a null brush.
std::optional<QBrush> Canvas::brush(const wmfDC *dc)
{
    const wmfBrush *source = WMF_DC_BRUSH(dc);
    const QColor solid = colour(*WMF_BRUSH_COLOR(source));
    switch (WMF_BRUSH_STYLE(source)) {
    case BS_NULL:
        return std::nullopt;
    case BS_HATCHED:
        return inDevicePixels(QBrush(solid, hatches(WMF_BRUSH_HATCH(source))));
    case BS_PATTERN:
    case BS_DIBPATTERN:
    case BS_DIBPATTERNPT:
    case BS_PATTERN8X8:
    case BS_DIBPATTERN8X8:
        if (source->bmp.data)
            return patternBrush(source);
        return QBrush(solid);
    default:
        return QBrush(solid);
    }
}

// A brush's bitmap as an image, made once and kept (on the budget) until
// libwmf frees the bitmap.
QBrush Canvas::patternBrush(const wmfBrush *source)
{
    auto cached = patterns_.find(source->bmp.data);
    if (cached == patterns_.end()) {
        wmfBMP bmp = source->bmp;
        auto pattern = std::make_unique<ChargedImage>(budget_, QSize(bmp.width, bmp.height));
        for (int y = 0; y < bmp.height; ++y) {
            auto *row = reinterpret_cast<QRgb *>(pattern->image.scanLine(y));
            for (int x = 0; x < bmp.width; ++x) {
                wmfRGB rgb;
                // libwmf counts bitmap rows from the bottom.
                if (wmf_ipa_bmp_color(api_, &bmp, &rgb, unsigned(x), unsigned(bmp.height - 1 - y)) < 0)
                    throw DrawingFailed{wmf_E_BadFormat};
                row[x] = qRgb(rgb.r, rgb.g, rgb.b);
            }
        }
        cached = patterns_.emplace(source->bmp.data, std::move(pattern)).first;
    }
    return inDevicePixels(QBrush(cached->second->image));
}

void Canvas::setClip(const wmfPolyRectangle_t *rects)
{
    if (rects->count == 0) {
        clip_.reset();
        painter_.setClipping(false);
        return;
    }
    QRegion region;
    if (rects->count > kLargestClipRegion) {
        QRectF bounds;
        for (unsigned i = 0; i < rects->count; ++i)
            bounds |= rect(rects->TL[i], rects->BR[i]);
        region = QRegion(toImage_.mapRect(bounds).toAlignedRect());
    } else {
        for (unsigned i = 0; i < rects->count; ++i)
            region += toImage_.mapRect(rect(rects->TL[i], rects->BR[i])).toRect();
    }
    clip_ = region;
    painter_.setWorldTransform(QTransform());
    painter_.setClipRegion(region);
    painter_.setWorldTransform(toImage_);
}

// libwmf gives an arc's ends relative to the centre of its ellipse, and
// the record's end point as `start`, its start point as `end`. Windows
// draws from the start counter-clockwise to the end, a whole ellipse when
// they meet.
QPainterPath Canvas::arc(const wmfDrawArc_t *draw, bool pie, bool close) const
{
    const QRectF box = rect(draw->TL, draw->BR);
    QPainterPath path;
    const qreal a = box.width() / 2;
    const qreal b = box.height() / 2;
    if (!(a > 0 && b > 0))
        return path;
    const auto angle = [a, b](const wmfD_Coord &end) {
        const QPointF at = point(end);
        return qRadiansToDegrees(std::atan2(-at.y() / b, at.x() / a));
    };
    const qreal start = angle(draw->end);
    qreal sweep = angle(draw->start) - start;
    while (sweep <= 0)
        sweep += 360;
    if (pie) {
        path.moveTo(box.center());
        path.arcTo(box, start, sweep);
    } else {
        path.arcMoveTo(box, start);
        path.arcTo(box, start, sweep);
    }
    if (close)
        path.closeSubpath();
    return path;
}

} // namespace codecs::wmf
