/*
 * Shows a bordered box backed by an image that outside code draws into through deviceContext().
 * Geometry and back colour changes both refill that image, discarding what was drawn, and
 * paintEvent() copies it to the screen while persistent drawing is on. Drawing into the image does
 * not repaint the box, so refresh() has to follow.
 */
#include "forms/picturebox.h"

#include <QPainter>

namespace platform {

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
    painter.setPen(resolveColour(kSystemWindowText, palette()));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    if (autoRedraw_)
        painter.drawImage(QPoint(1, 1), image_);
    else
        painter.fillRect(rect().adjusted(1, 1, -1, -1), resolveColour(backColour_, palette()));
}

} // namespace platform
