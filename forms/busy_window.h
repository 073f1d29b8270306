#ifndef PELORIN_FORMS_BUSY_WINDOW_H
#define PELORIN_FORMS_BUSY_WINDOW_H

#include <QElapsedTimer>

#include <memory>

class QWidget;

namespace forms {

// Keeps a window alive while its own thread does a long job in one go:
// for as long as this object lives, serve() lets the event loop paint the
// window, run timers and answer the system (which calls a window that does
// not answer for 5 seconds hung), while every mouse, key and wheel event
// meant for the window is refused, so that nothing the user does can start
// another job or change what the job works on. A close of the window
// asked for meanwhile (its close button, Alt+F4, the system) is not
// carried out but noted: the job asks closeAsked() and ends early, and the
// window's owner closes it once this object is gone. One at a time, on
// the window's thread.
class BusyWindow {
public:
    // How often serve() lets events through, at most (milliseconds): often
    // enough for the canvas to move smoothly, seldom enough to cost nothing
    // beside a picture's work.
    static constexpr int kServeIntervalMs = 15;

    // Starts the busy time of `window`, which must outlive this object.
    explicit BusyWindow(QWidget &window);
    ~BusyWindow();
    BusyWindow(const BusyWindow &) = delete;
    BusyWindow &operator=(const BusyWindow &) = delete;

    // Serves the window's pending events when kServeIntervalMs have passed
    // since it was last served; a call from inside that serving does
    // nothing. Returns false once a close of the window was asked for.
    bool serve();

    // Whether a close of the window was asked for during the busy time.
    bool closeAsked() const;

    // serve() on this thread's busy window, if there is one: for waits
    // deep below the window's code, which know of no window.
    static void serveCurrent();

private:
    class Filter;
    std::unique_ptr<Filter> filter_;
    QElapsedTimer sinceServed_;
    bool serving_ = false;
    BusyWindow *outer_ = nullptr; // the busy window this one interrupts, if any
};

} // namespace forms

#endif
