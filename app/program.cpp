#include "app/program.h"

#include "app/form1.h"
#include "forms/desktop.h"
#include "imaging/library.h"
#include "platform/files.h"

#include <QApplication>

#include <memory>

int runProgram(char *programName, codecs::PictureSource &pictures)
{
    // The program takes no command line: Qt gets none of it either, so
    // that no switch of Qt's own (-reverse, -qwindowgeometry, -platform…)
    // changes the window.
    int qtArgc = 1;
    char *qtArgv[] = {programName, nullptr};
    QApplication app(qtArgc, qtArgv);
    forms::QtDesktop desktop;
    imaging::GdiPlus gdiplus(pictures);
    std::unique_ptr<Form1> window;
    try {
        window = std::make_unique<Form1>(desktop, gdiplus,
                                         Form1Settings{platform::programFolder(), QStringLiteral(PELORIN_SITE_URL)});
    } catch (const std::exception &e) {
        // A program folder that cannot be found or a picture of our own
        // that does not load: nothing to show but the reason.
        desktop.showMessage(QString::fromUtf8(e.what()), forms::MessageStyle::Critical, QStringLiteral("Pelorin v1"));
        return 1;
    }
    desktop.setMessageOwner(window.get());
    window->load();
    window->showCentred();
    return app.exec();
}
