#ifndef PELORIN_FORMS_FORM_H
#define PELORIN_FORMS_FORM_H

#include "forms/controls.h"
#include "forms/units.h"

#include <QWidget>

#include <functional>
#include <vector>

namespace forms {

// A top-level window whose labels and images are drawn on its own surface
// in a stacking order, the first added in front. Windowed children (a list,
// a picture box) always lie above them and keep the mouse to themselves.
//
// Mouse events on the surface go to the front-most visible label or image
// under the pointer, else to the form itself (onMouseMove). A press makes
// its target hold the mouse until every button is up: moves and releases
// go to it wherever the pointer is, even if another control has been
// brought in front of it meanwhile. A left press and release on the same
// control is also its click.
class Form : public QWidget {
public:
    explicit Form(QWidget *parent = nullptr);

    // Adds `control` behind every control added before it. The form does
    // not own it; it must outlive the form's use of it.
    void addLightControl(LightControl &control);

    // Places `control` in front of every other label and image. It never
    // rises above a windowed child.
    void bringToFront(LightControl &control);

    // Front to back.
    const std::vector<LightControl *> &stackingOrder() const { return order_; }

    // The front-most visible label or image at `pos` (pixels of the inner
    // area), or null where none lies.
    LightControl *controlAt(const QPoint &pos) const;

    void setBackColour(Colour colour);

    // Shows the window with its inner area centred on its screen.
    void showCentred();

    std::function<void()> onMouseMove;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

    // Runs one event handler. The default runs it as it is; a form that
    // must turn a raised error into a message overrides it.
    virtual void dispatch(const std::function<void()> &handler);

private:
    void deliver(LightControl *target, std::function<void()> LightControl::*event);

    std::vector<LightControl *> order_;
    Colour backColour_ = kSystemWindowBackground;
    bool captured_ = false;
    LightControl *captureTarget_ = nullptr; // null while the form itself holds the mouse
};

} // namespace forms

#endif
