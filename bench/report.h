#ifndef PELORIN_BENCH_REPORT_H
#define PELORIN_BENCH_REPORT_H

#include "measure.h"
#include "our_run.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace bench {

// Gathers the figures of every round and prints them as tables: each
// figure as the median of the rounds with its range, the ratios of ours to
// the tools (each round's own ratio, then their median and range) and the
// targets they are held to, with "pass" or "fail".
class Report {
public:
    // `cores`: the N of the tools' commands; `pictures`: how many ours gets.
    Report(int cores, int pictures);

    // Prints where the run and the tools work; `toolOutputs` may be empty.
    void describeSetting(const QString &work, const QString &toolOutputs) const;
    void note(const QString &text);
    void command(const QString &label, const QString &line);

    // One round's run of ours over every picture.
    void addOurs(const OurRun &run);
    // One round's run of a tool over `files` pictures, and ours over the
    // same files.
    void addTool(const QString &label, int files, const Cost &cost, const OurRun &oursOnSameFiles);
    // One round of the durable-writing reference, and ours.
    void addReference(const Cost &cost, const OurRun &ours);

    void print() const;

private:
    struct Row {
        QString label;
        int files = 0;
        std::vector<Cost> costs;
        std::vector<OurRun> ours; // on the same files, round by round
    };
    Row &row(const QString &label, int files);
    const Row *find(const QString &label) const;
    void printRow(const QString &label, int files, const std::vector<double> &wall, const std::vector<double> &cpu,
                  int failedRuns) const;
    void printRatio(const QString &what, const std::vector<double> &ratios, const QString &target, double limit) const;

    int cores_;
    int pictures_;
    QStringList notes_;
    QStringList commands_;
    std::vector<OurRun> ours_;
    std::vector<Row> rows_;
};

} // namespace bench

#endif
