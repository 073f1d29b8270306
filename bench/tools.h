#ifndef PELORIN_BENCH_TOOLS_H
#define PELORIN_BENCH_TOOLS_H

#include "measure.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace bench {

// A picture's kind, told from its first bytes (not from its name).
enum class Format { Jpeg, Gif, Bmp, Wmf, Other };
Format formatOf(const QString &path);
QString nameOf(Format format);

// A program the run is compared with, run over a list of files of one
// folder. Every command runs in that folder and reads the names from a
// file of NUL-separated "./NAME" entries (xargs -0 -a LIST), so that no
// name is taken for an option and no shell is involved.
struct Tool {
    QString label;   // as printed
    QString program; // what must be on PATH for the tool to run
    // The command, given the list file, a folder for outputs, the number
    // of parallel jobs and how many files the list holds.
    QList<QByteArray> (*command)(const QString &list, const QString &outputs, int jobs, int files);
};

// djpeg -scale 1/8 over all jobs (the floor), vipsthumbnail in one process
// and over all jobs (in batches of files), ImageMagick's convert with the
// jpeg:size hint over all jobs, in that order.
extern const Tool kDjpegFloor;
extern const Tool kVipsOne;
extern const Tool kVipsParallel;
extern const Tool kConvertParallel;

// How many files one vipsthumbnail over all `jobs` gets: four batches a
// job, so that the jobs end near together, but at least 4 files, so that
// its start costs little beside them. (Four a process was 88 s for 10,000
// small pictures on two cores, 500 was 17 s.)
int vipsBatch(int files, int jobs);

// Writes `names` to `list` as the tools read them.
bool writeList(const QString &list, const QStringList &names);

// The command as a line to print, with `list` and `outputs` shown as LIST
// and OUT.
QString describe(const QList<QByteArray> &command, const QString &list, const QString &outputs);

// Runs `tool` over `names` of `folder` and returns what it cost; the
// outputs go to `outputs`, which is emptied afterwards.
Cost runTool(const Tool &tool, const QString &folder, const QStringList &names, const QString &outputs,
             const QString &list, int jobs, Errors errors);

} // namespace bench

#endif
