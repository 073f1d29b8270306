/*
 * Keeps the rectangle of a label or image in step with its caption, font, picture or border, and
 * asks the form's surface to redraw what changed. Where a control sizes itself, its fit step goes
 * through setGeometry(), which repaints the old and the new place together. Until attachTo() has
 * given a surface, changes are only stored.
 */
#include "forms/controls.h"

#include <QFontMetrics>
#include <QPainter>
#include <QWidget>

namespace forms {

LightControl::LightControl(QString name) : name_(std::move(name)) {}

void LightControl::setGeometry(const QRect &pixels)
{
    const QRect old = geometry_;
    geometry_ = pixels;
    repaint(old);
}

void LightControl::setVisible(bool visible)
{
    visible_ = visible;
    repaint(geometry_);
}

void LightControl::repaint(const QRect &oldGeometry) const
{
    if (surface_)
        surface_->update(oldGeometry.united(geometry_));
}

void LabelControl::setCaption(const QString &caption)
{
    caption_ = caption;
    fitToCaption();
    // With auto-size off fitToCaption() returns early, so the new text needs this repaint of its
    // own.
    repaint(geometry());
}

void LabelControl::setTextColour(Colour colour)
{
    textColour_ = colour;
    repaint(geometry());
}

void LabelControl::setFont(const QFont &font)
{
    font_ = font;
    fitToCaption();
}

void LabelControl::setAutoSize(bool on)
{
    autoSize_ = on;
    fitToCaption();
}

void LabelControl::fitToCaption()
{
    if (!autoSize_)
        return;
    // pixelSize() is -1 for a font set in points; the metrics' height is used then.
    const QFontMetrics metrics(font_);
    // The height is the font's em, as the layout's label heights are.
    const int height = font_.pixelSize() > 0 ? font_.pixelSize() : metrics.height();
    setGeometry(QRect(geometry().topLeft(), QSize(metrics.horizontalAdvance(caption_), height)));
}

void LabelControl::paint(QPainter &painter, const QPalette &palette) const
{
    painter.setFont(font_);
    painter.setPen(resolveColour(textColour_, palette));
    // A line can be taller than the em the label gets as its height, so the text is not clipped to
    // the rectangle.
    painter.drawText(geometry(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip, caption_);
}

void ImageControl::setPicture(const codecs::Picture &picture)
{
    picture_ = picture;
    fitToPicture();
    repaint(geometry());
}

void ImageControl::setStretch(bool on)
{
    stretch_ = on;
    fitToPicture();
}

void ImageControl::setBorder(bool on)
{
    border_ = on;
    fitToPicture();
}

void ImageControl::fitToPicture()
{
    // An empty picture leaves the last size standing.
    if (stretch_ || picture_.size.isEmpty())
        return;
    // The border counts in the image's size: one pixel on each side.
    const int frame = border_ ? 2 : 0;
    // A picture of 100 by 80 with a border gives 102 by 82; paint() takes the pixel off each side
    // again.
    setGeometry(QRect(geometry().topLeft(), picture_.size + QSize(frame, frame)));
}

void ImageControl::paint(QPainter &painter, const QPalette &palette) const
{
    QRect inner = geometry();
    if (border_) {
        painter.setPen(resolveColour(kSystemWindowText, palette));
        painter.setBrush(Qt::NoBrush);
        // A one-pixel pen draws a rectangle one pixel wider and higher than its size, hence the -1
        // to stay inside geometry().
        painter.drawRect(inner.adjusted(0, 0, -1, -1));
        inner.adjust(1, 1, -1, -1);
    }
    if (picture_.image.isNull())
        return;
    if (stretch_)
        painter.drawImage(inner, picture_.image);
    else
        painter.drawImage(inner.topLeft(), picture_.image);
}

} // namespace forms
