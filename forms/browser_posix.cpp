#include "forms/desktop.h"

#include "platform/error.h"

#include <QProcess>

namespace forms {

void QtDesktop::openAddress(const QString &address)
{
    // xdg-open is the desktop's way to open an address in the user's
    // browser. The address goes as one argument, with no shell between.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {address}))
        throw platform::Error(platform::ErrorCode::Launch, QStringLiteral("Cannot start xdg-open"));
}

} // namespace forms
