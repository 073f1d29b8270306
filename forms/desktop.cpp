#include "forms/desktop.h"

#include "platform/error.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdlib>

namespace forms {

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
    // Owned by the window once it shows, so that the box opens over it and
    // stays above it; the folder scan's warning comes before the window
    // and stands alone.
    QWidget *owner = owner_ && owner_->isVisible() ? owner_ : nullptr;
    QMessageBox box(iconOf(style), title, text, QMessageBox::NoButton, owner);
    box.setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
    // The button speaks the program's language, as a Traditional Chinese
    // system's own boxes do.
    QPushButton *ok = box.addButton(QStringLiteral("確定"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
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

} // namespace forms
