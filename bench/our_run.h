#ifndef PELORIN_BENCH_OUR_RUN_H
#define PELORIN_BENCH_OUR_RUN_H

#include <QString>

namespace bench {

// What one shrink run cost, measured in the run's own process from the
// folder scan to the run's end, its saving done (wall), and to the end of
// every thread and helper the run started (CPU).
struct OurRun {
    double wallSeconds = 0;
    double windowCpuSeconds = 0; // user + system of the window's process, all its threads
    double helperCpuSeconds = 0; // user + system of every helper, reaped with wait4
    long windowPeakKiB = 0;      // the window's process over its whole life
    long helperPeakKiB = 0;      // the largest VmHWM of a helper
    int helpers = 0;             // helpers started
    int helpersLost = 0;         // helpers that crashed or were killed
    QString failure;             // empty when the run reported completion
    double cpuSeconds() const { return windowCpuSeconds + helperCpuSeconds; }
};

// The option that makes this program do one run in place of the benchmark.
inline constexpr char kOneRunOption[] = "--one-run";

// Child side: runs the scan and the shrink run on `folder` without a
// window (tools/headless_run.h) and writes the figures to standard output
// as one line. Returns the process's exit status: 0 when the run completed.
int runOnceAndReport(const QString &folder);

// Parent side: starts this program with kOneRunOption on `folder` (which
// the run empties of its pictures) and returns what it reported.
OurRun measureOurRun(const QString &folder);

} // namespace bench

#endif
