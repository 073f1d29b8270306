// Measures the shrink run on a copy of a folder of pictures: the very run
// the button starts (the window on the offscreen platform, message boxes
// answered at once), then, where they are installed, vipsthumbnail on the
// same files (one process, and one process per core) and djpeg at 1/8
// scale, and prints the figures and their ratios.
//
// Usage: shrink_bench FOLDER

#include "app/form1.h"
#include "platform/decoder_helper.h"
#include "platform/decoder_pool.h"
#include "shrink/scan.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct Cost {
    double wallSeconds = 0;
    double cpuSeconds = 0; // user and system, of every process involved
};

double seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double cpuOf(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `command` through the shell, waits, and returns its wall and CPU time.
Cost timeCommand(const QString &command)
{
    const double childrenBefore = cpuOf(RUSAGE_CHILDREN);
    QElapsedTimer wall;
    wall.start();
    QByteArray line = command.toLocal8Bit();
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), line.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
        return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {double(wall.nsecsElapsed()) / 1e9, cpuOf(RUSAGE_CHILDREN) - childrenBefore};
}

QString quoted(const QString &path)
{
    QString q = path;
    return QLatin1Char('\'') + q.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
}

class SilentDesktop final : public platform::Desktop {
public:
    QString last;
    void showMessage(const QString &text, platform::MessageStyle, const QString &) override { last = text; }
    void launchDetached(const QString &, const QStringList &) override {}
    [[noreturn]] void endProgram(int status) override { std::_Exit(status); }
};

QStringList pictureNames(const QString &folder)
{
    QStringList names;
    for (const QString &name : QDir(folder).entryList(QDir::Files))
        if (shrink::isPictureName(name))
            names << name;
    return names;
}

void copyFolder(const QString &from, const QString &to, const QStringList &names)
{
    QDir().mkpath(to);
    for (const QString &name : names)
        QFile::copy(QDir(from).filePath(name), QDir(to).filePath(name));
}

void print(const char *what, const Cost &cost, int pictures)
{
    std::printf("%-34s %8.3f s wall %8.3f s CPU %9.1f pictures/s\n", what, cost.wallSeconds, cost.cpuSeconds,
                cost.wallSeconds > 0 ? pictures / cost.wallSeconds : 0.0);
}

} // namespace

int main(int argc, char *argv[])
{
    if (platform::isDecoderHelper())
        return platform::runDecoderHelper();
    if (argc != 2) {
        std::fprintf(stderr, "usage: shrink_bench FOLDER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QStringList names = pictureNames(source);
    QTemporaryDir work;
    const int cores = QThread::idealThreadCount();
    std::printf("%lld pictures from %s, %d cores\n", qlonglong(names.size()), qPrintable(source), cores);

    // Our run, over a fresh copy.
    const QString ours = work.filePath(QStringLiteral("pelorin"));
    copyFolder(source, ours, names);
    SilentDesktop desktop;
    platform::DecoderPool pictures({QByteArrayLiteral("/proc/self/exe")});
    platform::GdiPlus gdiplus(pictures);
    Form1 window(desktop, gdiplus, {QFile::encodeName(ours), QString()});
    window.load();
    window.showCentred();
    const QPoint button = window.確定縮小.geometry().center();
    const double selfBefore = cpuOf(RUSAGE_SELF);
    const double childrenBefore = cpuOf(RUSAGE_CHILDREN);
    QElapsedTimer wall;
    wall.start();
    QTest::mousePress(&window, Qt::LeftButton, {}, button);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, button);
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    const platform::DecoderPool::Statistics stats = pictures.stopHelpers();
    const Cost pelorin{wallSeconds, cpuOf(RUSAGE_SELF) - selfBefore + cpuOf(RUSAGE_CHILDREN) - childrenBefore};
    rusage self {};
    ::getrusage(RUSAGE_SELF, &self);
    if (desktop.last != QStringLiteral("完成資料夾內，所有圖形縮小")) {
        std::printf("the run did not complete: %s\n", qPrintable(desktop.last));
        return 1;
    }
    print("pelorin", pelorin, int(names.size()));
    std::printf("%-34s %8ld KiB window process, %ld KiB largest helper, %d helpers\n", "peak memory", self.ru_maxrss,
                stats.peakHelperKiB, stats.helpersStarted);

    const QString vips = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));
    if (!vips.isEmpty()) {
        // vipsthumbnail reads no metafiles, and writes BMP only through
        // ImageMagick: it gets the other pictures and writes its own
        // uncompressed format, which is the fairer race.
        QString files;
        for (const QString &name : names)
            if (!name.endsWith(QStringLiteral("wmf"), Qt::CaseInsensitive))
                files += QLatin1Char(' ') + quoted(QDir(source).filePath(name));
        const QString out = work.filePath(QStringLiteral("vips"));
        QDir().mkpath(out);
        const QString one = QStringLiteral("%1 -s '98x98!' -o %2/%s.ppm%3").arg(quoted(vips), quoted(out), files);
        const Cost single = timeCommand(one);
        print("vipsthumbnail, one process", single, int(names.size()));
        const int batch = int(std::max<qsizetype>(1, names.size() / cores));
        const QString spread = QStringLiteral("printf '%s\\0'%1 | xargs -0 -P%2 -n%3 %4 -s '98x98!' -o %5/%s.ppm")
                                   .arg(files)
                                   .arg(cores)
                                   .arg(batch)
                                   .arg(quoted(vips), quoted(out));
        const Cost parallel = timeCommand(spread);
        print("vipsthumbnail, xargs -P over cores", parallel, int(names.size()));
        std::printf("wall time: %.3f of one vipsthumbnail, %.3f of vipsthumbnail over all cores\n",
                    pelorin.wallSeconds / single.wallSeconds, pelorin.wallSeconds / parallel.wallSeconds);
    }
    const QString djpeg = QStandardPaths::findExecutable(QStringLiteral("djpeg"));
    QString jpegs;
    for (const QString &name : names)
        if (name.endsWith(QStringLiteral("jpg"), Qt::CaseInsensitive))
            jpegs += QLatin1Char(' ') + quoted(QDir(source).filePath(name));
    if (!djpeg.isEmpty() && !jpegs.isEmpty()) {
        const Cost decode =
            timeCommand(QStringLiteral("for f in%1; do %2 -scale 1/8 -outfile /dev/null \"$f\"; done").arg(jpegs, quoted(djpeg)));
        print("djpeg -scale 1/8, JPEGs only", decode, 0);
        std::printf("CPU time: %.3f of djpeg -scale 1/8\n", pelorin.cpuSeconds / decode.cpuSeconds);
    }
    return 0;
}
