#ifndef PELORIN_FORMS_CONTROLS_H
#define PELORIN_FORMS_CONTROLS_H

#include "codecs/picture.h"
#include "forms/units.h"

#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

#include <functional>

class QPainter;
class QWidget;

namespace forms {

// A label or an image. It is not a window of its own: its form draws it on
// its own surface and hands it the mouse events that land on it (see
// Form). An empty handler means the control has none; an event for it is
// swallowed and goes nowhere else.
class LightControl {
public:
    explicit LightControl(QString name);
    virtual ~LightControl() = default;
    LightControl(const LightControl &) = delete;
    LightControl &operator=(const LightControl &) = delete;

    const QString &name() const { return name_; }

    // Place and size in pixels of the form's inner area.
    QRect geometry() const { return geometry_; }
    void setGeometry(const QRect &pixels);

    // Width and height in twips.
    float width() const { return pixelsToTwips(geometry_.width()); }
    float height() const { return pixelsToTwips(geometry_.height()); }

    bool isVisible() const { return visible_; }
    // A hidden control is neither drawn nor given mouse events.
    void setVisible(bool visible);

    // Draws the control inside geometry(), on the form's surface.
    virtual void paint(QPainter &painter, const QPalette &palette) const = 0;

    // Called by the form that shows the control, so a change repaints it.
    void attachTo(QWidget *surface) { surface_ = surface; }

    std::function<void()> onMouseDown;
    std::function<void()> onMouseUp;
    std::function<void()> onMouseMove;
    std::function<void()> onClick;

protected:
    void repaint(const QRect &oldGeometry) const;

private:
    QString name_;
    QRect geometry_;
    bool visible_ = true;
    QWidget *surface_ = nullptr;
};

// A label with a transparent background: only its text is drawn, while
// the whole rectangle takes the mouse. Text is aligned left, never wrapped.
class LabelControl final : public LightControl {
public:
    using LightControl::LightControl;

    QString caption() const { return caption_; }
    // With auto-size on the label takes the width of the caption in its
    // font and the height of the font, keeping its left and top.
    void setCaption(const QString &caption);

    Colour textColour() const { return textColour_; }
    void setTextColour(Colour colour);

    QFont font() const { return font_; }
    void setFont(const QFont &font);

    void setAutoSize(bool on);

    void paint(QPainter &painter, const QPalette &palette) const override;

private:
    void fitToCaption();

    QString caption_;
    Colour textColour_ = kSystemButtonText;
    QFont font_;
    bool autoSize_ = false;
};

// An image. Not stretched, it takes the size of its picture (plus its
// border, which counts in its size); stretched, it keeps its size and the
// picture is scaled to fill it.
class ImageControl final : public LightControl {
public:
    using LightControl::LightControl;

    const codecs::Picture &picture() const { return picture_; }
    void setPicture(const codecs::Picture &picture);
    void setPicture(const QImage &image) { setPicture(codecs::Picture::of(image)); }

    void setStretch(bool on);

    // A flat border one pixel wide.
    bool border() const { return border_; }
    void setBorder(bool on);

    void paint(QPainter &painter, const QPalette &palette) const override;

private:
    void fitToPicture();

    codecs::Picture picture_;
    bool stretch_ = false;
    bool border_ = false;
};

} // namespace forms

#endif
