#include "form1.h"

#include "platform/desktop.h"
#include "platform/files.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    platform::QtDesktop desktop;
    QByteArray folder;
    try {
        folder = platform::programFolder();
    } catch (const std::exception &e) {
        desktop.showMessage(QString::fromUtf8(e.what()), platform::MessageStyle::Critical, QStringLiteral("Pelorin v1"));
        return 1;
    }
    Form1 window(desktop, {folder, QStringLiteral(PELORIN_SITE_URL)});
    window.load();
    window.showCentred();
    return app.exec();
}
