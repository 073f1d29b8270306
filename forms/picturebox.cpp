#include "forms/picturebox.h"

#include <QPainter>
#include <QtMath>

namespace forms {

PictureBox::PictureBox(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    // Mouse events over the box are its own; they never reach the form.
    setAttribute(Qt::WA_NoMousePropagation);
    // Qt then skips erasing the background, which leaves paintEvent() to cover both border and
    // interior.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureBox::setTwipsGeometry(const QRect &twips)
{
    setGeometry(twipsRect(twips.x(), twips.y(), twips.width(), twips.height()));
    // A box 1500 twips wide is 100 pixels, so its image is 98 wide. A new QImage has undefined
    // contents until the fill below.
    image_ = QImage(innerSize(), QImage::Format_RGB32);
    clearImage();
}

void PictureBox::setBackColour(Colour colour)
{
    backColour_ = colour;
    clearImage();
}

QSize PictureBox::innerSize() const
{
    return size().shrunkBy(QMargins(1, 1, 1, 1));
}

float PictureBox::scaleWidth() const
{
    const int pixels = innerSize().width();
    // 98 inner pixels are reported as 98 or as 1470 twips.
    return scaleMode_ == ScaleMode::Pixels ? float(pixels) : pixelsToTwips(pixels);
}

float PictureBox::scaleHeight() const
{
    const int pixels = innerSize().height();
    return scaleMode_ == ScaleMode::Pixels ? float(pixels) : pixelsToTwips(pixels);
}

void PictureBox::clearImage()
{
    // The image is null until a geometry is set, as when the back colour is chosen first.
    if (!image_.isNull())
        image_.fill(resolveColour(backColour_, palette()));
    update();
}

void PictureBox::refresh()
{
    // Unlike update(), repaint() paints before it returns.
    repaint();
}

void PictureBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // In device pixels: at a scale of 1.5 a line one pixel of the box
    // wide falls between device pixels and rounds to 2 on two sides and 1
    // on the others. The border is as many whole device pixels on every
    // side (1 up to a scale of 2, then 2), the inner area gets the rest.
    const qreal scale = devicePixelRatioF();
    painter.setTransform(QTransform::fromScale(1 / scale, 1 / scale));
    const QRect box(0, 0, qRound(width() * scale), qRound(height() * scale));
    const int line = qMax(1, qFloor(scale));
    const QColor lineColour = resolveColour(kSystemWindowText, palette());
    painter.fillRect(QRect(box.left(), box.top(), box.width(), line), lineColour);
    painter.fillRect(QRect(box.left(), box.bottom() - line + 1, box.width(), line), lineColour);
    painter.fillRect(QRect(box.left(), box.top(), line, box.height()), lineColour);
    painter.fillRect(QRect(box.right() - line + 1, box.top(), line, box.height()), lineColour);
    const QRect inner = box.adjusted(line, line, -line, -line);
    if (autoRedraw_) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, inner.size() != image_.size());
        painter.drawImage(inner, image_);
    } else {
        painter.fillRect(inner, resolveColour(backColour_, palette()));
    }
}

} // namespace forms
