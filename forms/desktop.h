#ifndef PELORIN_FORMS_DESKTOP_H
#define PELORIN_FORMS_DESKTOP_H

#include <QString>
#include <QStringList>

class QWidget;

namespace forms {

// The icon of a message box; the values are the program's own style codes.
enum class MessageStyle {
    Critical = 16,
    Exclamation = 48,
    Information = 64,
};

// What the program asks of the desktop beyond its own window: message
// boxes, starting other programs and ending itself. The window and the
// shrink run reach the desktop only through this, so a test can answer the
// boxes and record the launches without blocking or starting anything.
class Desktop {
public:
    virtual ~Desktop() = default;

    // Shows `text` under `title` with the icon of `style` and one button
    // (確定), and returns once the user has closed it.
    virtual void showMessage(const QString &text, MessageStyle style, const QString &title) = 0;

    // Opens `address`, a plain https address, in the user's web browser
    // and returns without waiting for it. Raises Error (Launch) when no
    // browser can be started.
    virtual void openAddress(const QString &address) = 0;

    // Closes every window and ends the program with `status`; never
    // returns.
    [[noreturn]] virtual void endProgram(int status) = 0;
};

// The real desktop: modal QMessageBox, the system's way of opening an
// address (xdg-open on Linux, ShellExecuteW on Windows), exit.
class QtDesktop final : public Desktop {
public:
    // The window the boxes belong to from now on: while it is shown, each
    // box is its own (over it, kept above it, modal to it, no taskbar
    // button of its own); before, or without one, a box stands alone and
    // is modal to the program. `window` must outlive its use here (null
    // takes it back).
    void setMessageOwner(QWidget *window) { owner_ = window; }

    void showMessage(const QString &text, MessageStyle style, const QString &title) override;
    void openAddress(const QString &address) override;
    [[noreturn]] void endProgram(int status) override;

private:
    QWidget *owner_ = nullptr;
};

} // namespace forms

#endif
