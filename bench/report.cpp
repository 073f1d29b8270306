/*
 * Keeps the benchmark's figures in memory round by round and reduces them to text at the end. The
 * add calls append to vectors whose index is the round: one vector for our runs over all pictures,
 * and one pair per tool or reference row, found by label. print() pulls single figures out of
 * these vectors, divides ours by theirs at the same index, and formats the median and range.
 * describeSetting() prints at once, so it belongs before the rounds; notes and commands wait for
 * print().
 */
#include "report.h"

#include "tools.h"

#include <QDateTime>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace bench {

namespace {

// Serves as both the printed name and the lookup key: addReference() files its row under it and
// print() finds it by it. It spells out the thread count, so it has to change with the number the
// caller passes to the reference.
const QString kReferenceLabel = QStringLiteral("reference: 8 threads write and fsync");

// "0.912 (0.851-1.020)" over several runs, "0.912" over one.
QString figure(const std::vector<double> &values, int decimals)
{
    const Spread s = spreadOf(values);
    if (values.size() < 2)
        return QString::number(s.median, 'f', decimals);
    return QStringLiteral("%1 (%2–%3)")
        .arg(QString::number(s.median, 'f', decimals), QString::number(s.min, 'f', decimals),
             QString::number(s.max, 'f', decimals));
}

// Callers name T, as in each<Cost>(...), because it cannot be deduced from a lambda handed over as
// a std::function. The order of the items is kept, which ratios() needs to pair rounds.
template <typename T>
std::vector<double> each(const std::vector<T> &items, const std::function<double(const T &)> &of)
{
    std::vector<double> values;
    for (const T &item : items)
        values.push_back(of(item));
    return values;
}

// Divides round by round, so that a slow spell hitting both sides of a round cancels out. Ours {2,
// 3} against theirs {4, 2} gives {0.5, 1.5}. The longer list's surplus is ignored, and a divisor
// of zero gives 0 instead of infinity.
std::vector<double> ratios(const std::vector<double> &ours, const std::vector<double> &theirs)
{
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        r.push_back(theirs[i] > 0 ? ours[i] / theirs[i] : 0.0);
    return r;
}

// 102400 KiB gives 100.0, the bound print() sets for the window's process.
double mebibytes(long kib)
{
    return double(kib) / 1024.0;
}

} // namespace

Report::Report(int cores, int pictures) : cores_(cores), pictures_(pictures) {}

void Report::describeSetting(const QString &work, const QString &toolOutputs) const
{
    std::printf("started %s; our run works in %s (%s), after a syncfs, with a warm page cache\n",
                qPrintable(QDateTime::currentDateTime().toString(Qt::ISODate)), qPrintable(work),
                qPrintable(filesystemOf(work)));
    // The small-pictures mode passes an empty string here, which leaves this line out.
    if (!toolOutputs.isEmpty())
        std::printf("the tools read the same files in their own folder and write to %s (%s)\n", qPrintable(toolOutputs),
                    qPrintable(filesystemOf(QStringLiteral("/dev/shm"))));
}

void Report::note(const QString &text)
{
    notes_ << text;
}

void Report::command(const QString &label, const QString &line)
{
    commands_ << QStringLiteral("  %1: %2").arg(label, line);
}

// Takes the run over the full set of pictures. The "pelorin" row, the helper counts and the memory
// verdicts come from these runs alone; the ratios use the runs stored with each tool.
void Report::addOurs(const OurRun &run)
{
    ours_.push_back(run);
}

// Finds the row by label or appends it, so rows print in the order they were first added. `files`
// counts only when the row is made. The reference returned is good until the next row is appended,
// which may move the vector's elements.
Report::Row &Report::row(const QString &label, int files)
{
    for (Row &r : rows_)
        if (r.label == label)
            return r;
    rows_.push_back({label, files, {}, {}});
    return rows_.back();
}

// Returns null when nothing was added under the label, as for a tool that is not installed;
// print() then skips that ratio.
const Report::Row *Report::find(const QString &label) const
{
    for (const Row &r : rows_)
        if (r.label == label)
            return &r;
    return nullptr;
}

// Both vectors grow together, so costs[i] and ours[i] come from the same round. A failed run is
// added too, and print() counts it from its status.
void Report::addTool(const QString &label, int files, const Cost &cost, const OurRun &oursOnSameFiles)
{
    Row &r = row(label, files);
    r.costs.push_back(cost);
    r.ours.push_back(oursOnSameFiles);
}

void Report::addReference(const Cost &cost, const OurRun &ours)
{
    addTool(kReferenceLabel, pictures_, cost, ours);
}

void Report::printRow(const QString &label, int files, const std::vector<double> &wall, const std::vector<double> &cpu,
                      int failedRuns) const
{
    const double median = spreadOf(wall).median;
    // The rate comes from the median wall time: 200 files at a median of 4 s print as 50.0.
    std::printf("%-40s %6d  %-26s %-26s %8.1f%s\n", qPrintable(label), files, qPrintable(figure(wall, 3)),
                qPrintable(figure(cpu, 2)), median > 0 ? files / median : 0.0,
                failedRuns ? qPrintable(QStringLiteral("  FAILED in %1 runs").arg(failedRuns)) : "");
}

void Report::printRatio(const QString &what, const std::vector<double> &values, const QString &target,
                        double limit) const
{
    if (values.empty())
        return;
    const double median = spreadOf(values).median;
    const char *verdict = limit <= 0 ? "" : median <= limit ? "pass" : "fail";
    std::printf("%-46s %-26s %-12s %s\n", qPrintable(what), qPrintable(figure(values, 2)), qPrintable(target), verdict);
}

void Report::print() const
{
    std::printf("\n%-40s %6s  %-26s %-26s %8s\n", "", "files", "wall s", "CPU s (user+sys)", "pict./s");
    auto wallOf = [](const OurRun &r) { return r.wallSeconds; };
    auto cpuOf = [](const OurRun &r) { return r.cpuSeconds(); };
    printRow(QStringLiteral("pelorin"), pictures_, each<OurRun>(ours_, wallOf), each<OurRun>(ours_, cpuOf), 0);
    // The two medians are taken separately and need not add up to the one in the row above. Rounds
    // of 1+5, 2+1 and 3+3 s have a median total of 6, but print 2 / 3 here.
    std::printf("%-40s %6s  %-26s %-26s\n", "  of which window process / helpers", "", "",
                qPrintable(figure(each<OurRun>(ours_, [](const OurRun &r) { return r.windowCpuSeconds; }), 2) + " / " +
                           figure(each<OurRun>(ours_, [](const OurRun &r) { return r.helperCpuSeconds; }), 2)));
    for (const Row &r : rows_) {
        const int failed = int(std::count_if(r.costs.begin(), r.costs.end(), [](const Cost &c) { return !c.ok(); }));
        // Works on a copy, since replace() changes its string and the stored label is the key for
        // find(). With 8 cores a label ending in " N" prints with " 8".
        printRow(QString(r.label).replace(QLatin1String(" N"), QLatin1Char(' ') + QString::number(cores_)), r.files,
                 each<Cost>(r.costs, [](const Cost &c) { return c.wallSeconds; }),
                 each<Cost>(r.costs, [](const Cost &c) { return c.cpuSeconds; }), failed);
    }
    const std::vector<double> windowPeak =
        each<OurRun>(ours_, [](const OurRun &r) { return mebibytes(r.windowPeakKiB); });
    const std::vector<double> helperPeak =
        each<OurRun>(ours_, [](const OurRun &r) { return mebibytes(r.helperPeakKiB); });
    const auto helpers = each<OurRun>(ours_, [](const OurRun &r) { return double(r.helpers); });
    const auto lost = each<OurRun>(ours_, [](const OurRun &r) { return double(r.helpersLost); });
    std::printf("helpers started %s, lost %s\n", qPrintable(figure(helpers, 0)), qPrintable(figure(lost, 0)));

    std::printf("\n%-46s %-26s %-12s %s\n", "ratio", "median (range)", "target", "");
    // These read the runs stored in the row, not ours_, because a tool may read only some of the
    // pictures and is compared with our run on those same files.
    auto ourWall = [](const Row &r) { return each<OurRun>(r.ours, [](const OurRun &o) { return o.wallSeconds; }); };
    auto ourCpu = [](const Row &r) { return each<OurRun>(r.ours, [](const OurRun &o) { return o.cpuSeconds(); }); };
    auto theirWall = [](const Row &r) { return each<Cost>(r.costs, [](const Cost &c) { return c.wallSeconds; }); };
    auto theirCpu = [](const Row &r) { return each<Cost>(r.costs, [](const Cost &c) { return c.cpuSeconds; }); };
    if (const Row *r = find(kDjpegFloor.label)) {
        printRatio(QStringLiteral("our wall / djpeg floor"), ratios(ourWall(*r), theirWall(*r)),
                   QStringLiteral("<= 1.3"), 1.3);
        printRatio(QStringLiteral("our CPU / djpeg CPU"), ratios(ourCpu(*r), theirCpu(*r)), QStringLiteral("<= 1.1"),
                   1.1);
    }
    if (const Row *r = find(kVipsParallel.label))
        printRatio(QStringLiteral("our wall / vipsthumbnail over all cores"), ratios(ourWall(*r), theirWall(*r)),
                   QStringLiteral("<= 0.5"), 0.5);
    // No target is set for this ratio, hence the "-" and the limit of 0.
    if (const Row *r = find(kVipsOne.label))
        printRatio(QStringLiteral("our wall / one vipsthumbnail"), ratios(ourWall(*r), theirWall(*r)),
                   QStringLiteral("-"), 0);
    if (const Row *r = find(kConvertParallel.label))
        printRatio(QStringLiteral("our wall / convert jpeg:size over all cores"), ratios(ourWall(*r), theirWall(*r)),
                   QStringLiteral("-"), 0);
    if (const Row *r = find(kReferenceLabel)) {
        printRatio(QStringLiteral("our wall / 8 threads writing and fsyncing"), ratios(ourWall(*r), theirWall(*r)),
                   QStringLiteral("<= 1.5"), 1.5);
        // Writing the same files takes the same CPU every round, unless
        // the file system makes it dearer: ext4 without a journal passes
        // over every inode freed in the last minute (five, while its table
        // is unwritten) before it takes a free one, and a round frees up
        // to 30,000: the last round's bitmaps and reference files, and the
        // sources our run replaces.
        const std::vector<double> cpu = theirCpu(*r);
        const double least = spreadOf(cpu).min;
        // With a least CPU of 2.0 s, a round of 3.1 s counts and one of exactly 3.0 s does not. A
        // single round is its own least and is not counted.
        const auto slowed = std::count_if(cpu.begin(), cpu.end(), [least](double c) { return c > 1.5 * least; });
        if (slowed > 0)
            std::printf("  in %d of %d rounds the reference took over 1.5 x its least CPU: the file system slowed "
                        "it, and those rounds' ratios flatter us\n",
                        int(slowed), int(cpu.size()));
    }
    // Memory is held to its bound in every run, so the verdict takes the
    // largest figure.
    auto bound = [this](const char *what, const std::vector<double> &mib, double limit) {
        // Peaks of 58, 60 and 66 MiB against 64 fail on the 66, though their median of 60 is what
        // the line shows first.
        const double worst = spreadOf(mib).max;
        std::printf("%-46s %-26s %-12s %s\n", what, qPrintable(figure(mib, 1)),
                    qPrintable(QStringLiteral("<= %1 MiB").arg(limit)), worst <= limit ? "pass" : "fail");
    };
    bound("peak resident of the window's process, MiB", windowPeak, 100);
    bound("peak resident of the largest helper, MiB", helperPeak, 64);
    std::printf("(a helper's peak is its VmHWM; a progressive JPEG keeps its coefficients until its last scan, "
                "2 bytes a sample of each component whose AC coefficients the reduction needs)\n");

    // States how the figures above were taken, so it has to follow any change in what the runs
    // measure.
    std::printf("\nwall: ours from the folder scan to the run's end, its saving done; a tool's from spawn to exit\n"
                "CPU: user+sys; ours of the window's process from the press until its threads ended, plus every "
                "helper (reaped by the run with wait4, read from RUSAGE_CHILDREN); a tool's of its whole process "
                "tree (from wait4); the reference's of its threads\n");
    if (!commands_.isEmpty())
        std::printf("commands, N = %d:\n%s\n", cores_, qPrintable(commands_.join('\n')));
    for (const QString &n : notes_)
        std::printf("note: %s\n", qPrintable(n));
    std::printf("finished %s\n", qPrintable(QDateTime::currentDateTime().toString(Qt::ISODate)));
}

} // namespace bench
