#include "forms/desktop.h"

#include "platform/error.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdlib>

namespace platform {

namespace {

QMessageBox::Icon iconOf(MessageStyle style)
{
    switch (style) {
    case MessageStyle::Critical:
        return QMessageBox::Critical;
    case MessageStyle::Exclamation:
        return QMessageBox::Warning;
    case MessageStyle::Information:
        return QMessageBox::Information;
    }
    return QMessageBox::NoIcon;
}

} // namespace

void QtDesktop::showMessage(const QString &text, MessageStyle style, const QString &title)
{
    // Application-modal and without a parent: the folder scan shows its
    // warning before the main window exists.
    QMessageBox box(iconOf(style), title, text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    // A busy pointer over a box that waits for the user would say the
    // wrong thing: the ordinary one while it is open.
    int busy = 0;
    for (; QApplication::overrideCursor() && busy < 16; ++busy)
        QApplication::restoreOverrideCursor();
    box.exec();
    while (busy-- > 0)
        QApplication::setOverrideCursor(Qt::WaitCursor);
}

void QtDesktop::endProgram(int status)
{
    QApplication::closeAllWindows();
    std::exit(status);
}

} // namespace platform
