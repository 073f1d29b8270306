#include "our_run.h"

#include "measure.h"

#include "sandbox/decoder_pool.h"
#include "tools/headless_run.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <memory>
#include <sys/resource.h>

namespace bench {

int runOnceAndReport(const QString &folder)
{
    double wallSeconds = 0;
    double windowBefore = 0;
    sandbox::DecoderPool::Statistics stats;
    HeadlessRun run;
    {
        sandbox::DecoderPool pictures({QByteArrayLiteral("/proc/self/exe")});
        windowBefore = cpuSecondsOf(RUSAGE_SELF);
        QElapsedTimer wall;
        wall.start();
        // Scan and run, ending when the run has (its saving threads too).
        run = runHeadless(QFile::encodeName(folder), pictures);
        wallSeconds = double(wall.nsecsElapsed()) / 1e9;
        stats = pictures.stopHelpers();
    }
    if (!run.completed()) {
        std::fprintf(stderr, "the run did not complete: %s\n", qPrintable(run.message.text));
        return 1;
    }
    // Every helper has been reaped by now, so RUSAGE_CHILDREN holds their
    // CPU time, and only theirs: the run starts no other process. Their
    // peak is the pool's (each helper's VmHWM): the peak RUSAGE_CHILDREN
    // gives starts from this process's own, which a child started by
    // posix_spawn shares until it runs the program.
    std::printf("%.6f %.6f %.6f %ld %ld %d %d\n", wallSeconds, cpuSecondsOf(RUSAGE_SELF) - windowBefore,
                cpuSecondsOf(RUSAGE_CHILDREN), peakKiBOf(RUSAGE_SELF), stats.peakHelperKiB, stats.helpersStarted,
                stats.helpersLost);
    return 0;
}

OurRun measureOurRun(const QString &folder)
{
    QByteArray report;
    const Cost cost =
        runCommand({QByteArrayLiteral("/proc/self/exe"), kOneRunOption, QFile::encodeName(folder)}, {}, &report);
    OurRun run;
    QTextStream in(&report);
    in >> run.wallSeconds >> run.windowCpuSeconds >> run.helperCpuSeconds >> run.windowPeakKiB >> run.helperPeakKiB >>
        run.helpers >> run.helpersLost;
    if (!cost.ok() || in.status() != QTextStream::Ok)
        run.failure = QStringLiteral("the run in %1 did not complete (wait status %2)").arg(folder).arg(cost.status);
    return run;
}

} // namespace bench
