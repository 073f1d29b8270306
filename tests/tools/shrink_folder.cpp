// Runs the real shrink run over a folder without a display: the window on
// the offscreen platform, its button pressed and released, every message
// box answered at once and printed. For tests that must watch or stop the
// run from outside (fault injection) and for measurements.
//
// Usage: shrink_folder FOLDER
// Exit status: 0 the run completed, 3 it stopped at a failing entry,
// 4 the program ended on an error, 2 bad usage.

#include "app/form1.h"
#include "sandbox/decoder_helper.h"
#include "sandbox/decoder_pool.h"
#include "imaging/gdiplus.h"

#include <QApplication>
#include <QFile>
#include <QTest>

#include <cstdio>

namespace {

class PrintingDesktop final : public platform::Desktop {
public:
    QString last;
    void showMessage(const QString &text, platform::MessageStyle, const QString &title) override
    {
        last = text;
        std::printf("%s: %s\n", qPrintable(title), qPrintable(text));
    }
    void launchDetached(const QString &, const QStringList &) override {}
    [[noreturn]] void endProgram(int) override
    {
        std::fflush(stdout);
        std::_Exit(4);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    if (platform::isDecoderHelper())
        return platform::runDecoderHelper();
    if (argc != 2) {
        std::fprintf(stderr, "usage: shrink_folder FOLDER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Its one argument is the folder, for us, not for Qt.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    PrintingDesktop desktop;
    platform::DecoderPool pictures({QByteArrayLiteral("/proc/self/exe")});
    platform::GdiPlus gdiplus(pictures);
    Form1 window(desktop, gdiplus, {QFile::encodeName(QString::fromLocal8Bit(argv[1])), QString()});
    window.load();
    window.showCentred();
    const QPoint button = window.確定縮小.geometry().center();
    QTest::mousePress(&window, Qt::LeftButton, {}, button);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, button);
    std::fflush(stdout);
    return desktop.last == QStringLiteral("完成資料夾內，所有圖形縮小") ? 0 : 3;
}
