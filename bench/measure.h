#ifndef PELORIN_BENCH_MEASURE_H
#define PELORIN_BENCH_MEASURE_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <vector>

namespace bench {

// What one command cost.
struct Cost {
    double wallSeconds = 0;
    // User plus system time of the command and of every descendant that
    // was waited for (wait4 reports both), in seconds.
    double cpuSeconds = 0;
    // The largest peak resident size among the command and those
    // descendants (KiB).
    long peakKiB = 0;
    // The wait status; 0 when the command exited with 0.
    int status = 0;
    bool ok() const { return status == 0; }
};

// Restricts this thread to the first `cores` CPUs of those it may run on
// now. Call it before any other thread exists: every process and thread
// started afterwards inherits the mask. Returns the CPUs kept, as "0-14",
// or an empty string when there are fewer than `cores`.
QString pinToCores(int cores);

// How many CPUs this thread may run on.
int allowedCores();

// Whether a command's standard error goes to ours or to /dev/null.
enum class Errors { Shown, Hidden };

// Runs `argv` (argv[0] looked up on PATH) in `directory` (this process's
// own when empty), with standard input from /dev/null and standard output
// into `output` when given, else to /dev/null. Waits for it with wait4 and
// returns what it cost.
Cost runCommand(const QList<QByteArray> &argv, const QString &directory = {}, QByteArray *output = nullptr,
                Errors errors = Errors::Shown);

// User plus system time of `who` (RUSAGE_SELF or RUSAGE_CHILDREN), in
// seconds, and its peak resident size in KiB.
double cpuSecondsOf(int who);
long peakKiBOf(int who);

// Flushes every file of the filesystem `folder` lies on to the disk, so
// that the next measurement does not pay for writes made before it.
void syncFilesystemOf(const QString &folder);

// The filesystem `folder` lies on, by name ("ext4", "tmpfs", ...).
QString filesystemOf(const QString &folder);

// The median and the range of a set of figures.
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};
Spread spreadOf(std::vector<double> figures);

} // namespace bench

#endif
