/*
 * Filters the whole application's events while a BusyWindow lives, and runs the event loop by hand
 * from inside the long job. The filter drops input aimed at one window or its child widgets and
 * turns a close into a flag, which serve() reports back to the job. Nested objects are chained
 * through current and outer_, so they must be destroyed in reverse order of creation.
 */
#include "forms/busy_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace forms {

namespace {

thread_local BusyWindow *current = nullptr;

bool isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::InputMethod:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// Alt+F4 is the system's close: left to it (on Windows an unhandled key
// goes on to the system, which turns it into a close).
bool isSystemClose(QEvent *event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    return key->key() == Qt::Key_F4 && (key->modifiers() & Qt::AltModifier);
}

} // namespace

class BusyWindow::Filter final : public QObject {
public:
    explicit Filter(QWidget &window) : window_(window) { qApp->installEventFilter(this); }
    ~Filter() override { qApp->removeEventFilter(this); }

    bool closeAsked = false;

protected:
    bool eventFilter(QObject *target, QEvent *event) override
    {
        // Events for objects other than widgets pass here too, such as those of the native window;
        // they go on untouched, and the cast below would not hold for them.
        if (!target->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(target);
        // A dialog is its own window(), so a message box opened over the busy window still takes
        // input.
        if (widget->window() != &window_)
            return false;
        if (event->type() == QEvent::Close && widget == &window_) {
            closeAsked = true;
            event->ignore();
            return true;
        }
        return isInput(event->type()) && !isSystemClose(event);
    }

private:
    QWidget &window_;
};

BusyWindow::BusyWindow(QWidget &window) : filter_(std::make_unique<Filter>(window)), outer_(current)
{
    sinceServed_.start();
    current = this;
}

BusyWindow::~BusyWindow()
{
    current = outer_;
}

bool BusyWindow::serve()
{
    // serving_ stops a handler run by processEvents() from serving again through serveCurrent().
    // The clock restarts after the pass, so one that took 40 ms is still followed by a full 15 ms
    // of work.
    if (!serving_ && sinceServed_.elapsed() >= kServeIntervalMs) {
        serving_ = true;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        serving_ = false;
        sinceServed_.restart();
    }
    return !filter_->closeAsked;
}

bool BusyWindow::closeAsked() const
{
    return filter_->closeAsked;
}

void BusyWindow::serveCurrent()
{
    if (current)
        current->serve();
}

} // namespace forms
