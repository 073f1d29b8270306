#include "our_run.h"

#include "measure.h"

#include "app/form1.h"
#include "sandbox/decoder_pool.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTextStream>

#include <cstdio>
#include <memory>
#include <sys/resource.h>

namespace bench {

namespace {

const QString kCompleted = QStringLiteral("完成資料夾內，所有圖形縮小");

// Answers every message box at once and remembers the last text.
class SilentDesktop final : public platform::Desktop {
public:
    QString last;
    void showMessage(const QString &text, platform::MessageStyle, const QString &) override { last = text; }
    void launchDetached(const QString &, const QStringList &) override {}
    [[noreturn]] void endProgram(int status) override { std::_Exit(status); }
};

} // namespace

int runOnceAndReport(const QString &folder)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "shrink_bench";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    SilentDesktop desktop;
    double wallSeconds = 0;
    double windowBefore = 0;
    platform::DecoderPool::Statistics stats;
    {
        platform::DecoderPool pictures({QByteArrayLiteral("/proc/self/exe")});
        platform::GdiPlus gdiplus(pictures);
        auto window = std::make_unique<Form1>(desktop, gdiplus, Form1Settings{QFile::encodeName(folder), QString()});
        window->load();
        window->showCentred();
        const QPoint button = window->確定縮小.geometry().center();
        windowBefore = cpuSecondsOf(RUSAGE_SELF);
        QElapsedTimer wall;
        wall.start();
        QTest::mousePress(window.get(), Qt::LeftButton, {}, button);
        QTest::mouseRelease(window.get(), Qt::LeftButton, {}, button);
        wallSeconds = double(wall.nsecsElapsed()) / 1e9;
        // Whatever the run left to threads of its own ends with the window.
        window.reset();
        stats = pictures.stopHelpers();
    }
    if (desktop.last != kCompleted) {
        std::fprintf(stderr, "the run did not complete: %s\n", qPrintable(desktop.last));
        return 1;
    }
    // Every helper has been reaped by now, so RUSAGE_CHILDREN holds them
    // all, and only them: the run starts no other process.
    std::printf("%.6f %.6f %.6f %ld %ld %d %d\n", wallSeconds, cpuSecondsOf(RUSAGE_SELF) - windowBefore,
                cpuSecondsOf(RUSAGE_CHILDREN), peakKiBOf(RUSAGE_SELF), peakKiBOf(RUSAGE_CHILDREN),
                stats.helpersStarted, stats.helpersLost);
    return 0;
}

OurRun measureOurRun(const QString &folder)
{
    QByteArray report;
    const Cost cost = runCommand({QByteArrayLiteral("/proc/self/exe"), kOneRunOption, QFile::encodeName(folder)}, {},
                                 &report);
    OurRun run;
    QTextStream in(&report);
    in >> run.wallSeconds >> run.windowCpuSeconds >> run.helperCpuSeconds >> run.windowPeakKiB >> run.helperPeakKiB
        >> run.helpers >> run.helpersLost;
    if (!cost.ok() || in.status() != QTextStream::Ok)
        run.failure = QStringLiteral("the run in %1 did not complete (wait status %2)").arg(folder).arg(cost.status);
    return run;
}

} // namespace bench
