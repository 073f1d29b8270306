/*
 * Draws the light controls and routes the mouse to them from one list, order_, kept front to back:
 * hit tests walk it forwards and painting walks it backwards, so that front controls land on top.
 * A press fixes a target that later mouse events use until the last button is up. Handlers run
 * through deliver() and then dispatch(), which gives a derived form one place to wrap them all.
 */
#include "forms/form.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>

namespace forms {

Form::Form(QWidget *parent) : QWidget(parent)
{
    // Moves without a button down must reach the labels and the form.
    setMouseTracking(true);
}

void Form::addLightControl(LightControl &control)
{
    order_.push_back(&control);
    control.attachTo(this);
    update(control.geometry());
}

void Form::bringToFront(LightControl &control)
{
    const auto it = std::find(order_.begin(), order_.end(), &control);
    // Moves the one entry to the front and keeps the order of the rest: A B C D with C brought
    // forward becomes C A B D. A control that was never added changes nothing.
    if (it != order_.end())
        std::rotate(order_.begin(), it, it + 1);
    update(control.geometry());
}

LightControl *Form::controlAt(const QPoint &pos) const
{
    for (LightControl *control : order_)
        if (control->isVisible() && control->geometry().contains(pos))
            return control;
    return nullptr;
}

void Form::setBackColour(Colour colour)
{
    backColour_ = colour;
    update();
}

void Form::showCentred()
{
    // move() places the frame; where the frame's size is not known yet
    // (before a window manager has decorated the window) that of the
    // inner area stands in for it.
    create();
    if (const QScreen *screen = this->screen()) {
        QRect frame(QPoint(0, 0), frameGeometry().size().expandedTo(size()));
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
}

void Form::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.setClipRegion(event->region());
    painter.fillRect(rect(), resolveColour(backColour_, palette()));
    for (auto it = order_.rbegin(); it != order_.rend(); ++it)
        if ((*it)->isVisible() && event->region().intersects((*it)->geometry()))
            (*it)->paint(painter, palette());
}

void Form::mousePressEvent(QMouseEvent *event)
{
    // A second button pressed while the first is down keeps the first target. captured_ is
    // separate from the pointer because a null target is a valid holder, the form itself.
    if (!captured_) {
        captured_ = true;
        captureTarget_ = controlAt(event->position().toPoint());
    }
    deliver(captureTarget_, &LightControl::onMouseDown);
}

void Form::mouseMoveEvent(QMouseEvent *event)
{
    if (captured_) {
        deliver(captureTarget_, &LightControl::onMouseMove);
        return;
    }
    deliver(controlAt(event->position().toPoint()), &LightControl::onMouseMove);
}

void Form::mouseReleaseEvent(QMouseEvent *event)
{
    LightControl *target = captured_ ? captureTarget_ : controlAt(event->position().toPoint());
    // buttons() no longer counts the button being released, so it is empty only at the last one.
    // The capture ends before the handlers run, and target keeps the control for them.
    if (event->buttons() == Qt::NoButton) {
        captured_ = false;
        captureTarget_ = nullptr;
    }
    deliver(target, &LightControl::onMouseUp);
    // The rectangle is read after onMouseUp has run, so a control moved by that handler is tested
    // at its new place.
    if (target && event->button() == Qt::LeftButton && target->geometry().contains(event->position().toPoint()))
        deliver(target, &LightControl::onClick);
}

void Form::deliver(LightControl *target, std::function<void()> LightControl::*event)
{
    if (target) {
        // A control without a handler still ends the event here; the form's own onMouseMove is
        // reached only when there is no target.
        if (const auto &handler = target->*event)
            dispatch(handler);
        return;
    }
    if (event == &LightControl::onMouseMove && onMouseMove)
        dispatch(onMouseMove);
}

void Form::dispatch(const std::function<void()> &handler)
{
    handler();
}

} // namespace forms
