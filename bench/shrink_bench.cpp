// Measures the shrink run against the tools of the field on the same files
// and prints the figures, their ratios and the targets they are held to.
//
// Usage: shrink_bench [--cores N] [--runs K] [--work DIR] [--set real|synthetic | FOLDER]
//        shrink_bench [--cores N] [--runs K] [--work DIR] --small COUNT
//
// Without a folder it takes the real photographs that make_real_photos.sh
// makes (and makes them the first time); `--set synthetic` takes those of
// make_photos.py. `--small COUNT` measures COUNT small pictures against
// durable writing alone and against vipsthumbnail over all cores. Every
// command, ours included, runs on the first N CPUs (all those this program
// may use by default) and the tools run N jobs at once. Each figure is the
// median of K runs, with its range.

#include "measure.h"
#include "our_run.h"
#include "report.h"
#include "small_pictures.h"
#include "tools.h"

#include "sandbox/decoder_helper.h"
#include "shrink/scan.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace {

struct Options {
    int cores = 0; // 0: every CPU this program may use
    int runs = 1;
    int small = 0; // pictures of the small-pictures mode; 0: not that mode
    QString folder;
    QString set = QStringLiteral("real");
    QString work = QStringLiteral(PELORIN_BENCH_DATA_DIR);
};

constexpr char kUsage[] = "usage: shrink_bench [--cores N] [--runs K] [--work DIR] [--set real|synthetic | FOLDER]\n"
                          "       shrink_bench [--cores N] [--runs K] [--work DIR] --small COUNT\n";

std::optional<Options> parse(int argc, char *argv[])
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const bool hasValue = i + 1 < argc;
        auto number = [&](int &into) {
            bool ok = false;
            into = hasValue ? QString::fromLocal8Bit(argv[++i]).toInt(&ok) : 0;
            return ok && into > 0;
        };
        if (arg == QLatin1String("--cores")) {
            if (!number(options.cores))
                return std::nullopt;
        } else if (arg == QLatin1String("--runs")) {
            if (!number(options.runs))
                return std::nullopt;
        } else if (arg == QLatin1String("--small")) {
            if (!number(options.small))
                return std::nullopt;
        } else if (arg == QLatin1String("--work") && hasValue) {
            options.work = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == QLatin1String("--set") && hasValue) {
            options.set = QString::fromLocal8Bit(argv[++i]);
            if (options.set != QLatin1String("real") && options.set != QLatin1String("synthetic"))
                return std::nullopt;
        } else if (!arg.startsWith(QLatin1String("--")) && options.folder.isEmpty()) {
            options.folder = arg;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// The folder of a named set, made by its script the first time.
QString setFolder(const QString &set)
{
    const QString folder = QStringLiteral(PELORIN_BENCH_DATA_DIR "/%1-photos").arg(set);
    if (QDir(folder).exists())
        return folder;
    std::printf("making the %s set in %s\n", qPrintable(set), qPrintable(folder));
    std::fflush(stdout);
    QByteArray said;
    bench::Cost made;
    if (set == QLatin1String("real")) {
        made = bench::runCommand({"bash", PELORIN_BENCH_SOURCE_DIR "/make_real_photos.sh", QFile::encodeName(folder)},
                                 {}, &said);
    } else {
        const QString partial = folder + QStringLiteral(".partial");
        QDir(partial).removeRecursively();
        made = bench::runCommand(
            {"/usr/bin/python3", PELORIN_BENCH_SOURCE_DIR "/make_photos.py", QFile::encodeName(partial), "200"}, {},
            &said);
        if (made.ok() && !QDir().rename(partial, folder))
            made.status = -1;
    }
    std::fputs(said.constData(), stdout);
    return made.ok() ? folder : QString();
}

QStringList pictureNames(const QString &folder)
{
    QStringList names;
    for (const QString &name : QDir(folder).entryList(QDir::Files, QDir::Name))
        if (shrink::isPictureName(name))
            names << name;
    return names;
}

void copyPictures(const QString &from, const QString &to, const QStringList &names)
{
    QDir(to).removeRecursively();
    QDir().mkpath(to);
    for (const QString &name : names)
        QFile::copy(QDir(from).filePath(name), QDir(to).filePath(name));
}

// Where the tools write: memory where there is a tmpfs, so that their
// outputs cost no disk writes that could spill into the next measurement.
QString toolOutputs(const QTemporaryDir &work)
{
    if (bench::filesystemOf(QStringLiteral("/dev/shm")) == QLatin1String("tmpfs"))
        return QStringLiteral("/dev/shm/pelorin-bench-%1").arg(::getpid());
    return work.filePath(QStringLiteral("tool-outputs"));
}

int measurePhotos(const Options &options, const QString &source, const QTemporaryDir &work, int cores)
{
    const QStringList names = pictureNames(source);
    if (names.isEmpty()) {
        std::fprintf(stderr, "no pictures in %s\n", qPrintable(source));
        return 1;
    }
    std::map<bench::Format, QStringList> byFormat;
    qint64 bytes = 0;
    for (const QString &name : names) {
        byFormat[bench::formatOf(QDir(source).filePath(name))] << name;
        bytes += QFileInfo(QDir(source).filePath(name)).size();
    }
    QStringList kinds;
    for (const auto &[format, files] : byFormat)
        kinds << QStringLiteral("%1 %2").arg(files.size()).arg(bench::nameOf(format));
    std::printf("%lld pictures (%s), %.1f MB, in %s\n", qlonglong(names.size()), qPrintable(kinds.join(", ")),
                double(bytes) / 1e6, qPrintable(source));

    const QString outputs = toolOutputs(work);
    const QString list = work.filePath(QStringLiteral("list"));
    bench::Report report(cores, int(names.size()));
    report.describeSetting(work.path(), outputs);

    // Which files each tool gets: those of the kinds it reads, found by
    // running it on one file of each kind. Ours gets the same files for
    // each comparison.
    std::vector<const bench::Tool *> tools;
    std::vector<QStringList> readable;
    for (const bench::Tool *tool :
         {&bench::kDjpegFloor, &bench::kVipsOne, &bench::kVipsParallel, &bench::kConvertParallel}) {
        if (QStandardPaths::findExecutable(tool->program).isEmpty()) {
            report.note(QStringLiteral("%1: not installed, left out").arg(tool->label));
            continue;
        }
        QStringList files;
        QStringList unread;
        for (const auto &[format, ofKind] : byFormat) {
            if (bench::runTool(*tool, source, {ofKind.first()}, outputs, list, 1, bench::Errors::Hidden).ok())
                files << ofKind;
            else
                unread << QStringLiteral("%1 %2").arg(ofKind.size()).arg(bench::nameOf(format));
        }
        if (!unread.isEmpty())
            report.note(QStringLiteral("%1 cannot read %2: it and our run are compared on the other %3 pictures")
                            .arg(tool->label, unread.join(", "))
                            .arg(files.size()));
        if (files.isEmpty())
            continue;
        files.sort();
        tools.push_back(tool);
        readable.push_back(files);
        report.command(tool->label,
                       bench::describe(tool->command(list, outputs, cores, int(files.size())), list, outputs));
    }

    // One run of ours per distinct set of files, then every tool, in each
    // round, so that a slow spell of the machine hits them all alike.
    std::vector<QStringList> ourSets{names};
    for (const QStringList &files : readable)
        if (std::find(ourSets.begin(), ourSets.end(), files) == ourSets.end())
            ourSets.push_back(files);
    const QString copy = work.filePath(QStringLiteral("pictures"));
    for (int round = 0; round < options.runs; ++round) {
        std::vector<bench::OurRun> ours;
        for (const QStringList &files : ourSets) {
            copyPictures(source, copy, files);
            bench::syncFilesystemOf(copy);
            ours.push_back(bench::measureOurRun(copy));
            if (!ours.back().failure.isEmpty()) {
                std::fprintf(stderr, "%s\n", qPrintable(ours.back().failure));
                return 1;
            }
        }
        report.addOurs(ours.front());
        for (size_t t = 0; t < tools.size(); ++t) {
            const size_t mine = size_t(std::find(ourSets.begin(), ourSets.end(), readable[t]) - ourSets.begin());
            // Their warnings (vipsthumbnail's about EXIF, say) would only slow
            // them down on a terminal; a failure shows in the exit status.
            const bench::Cost cost =
                bench::runTool(*tools[t], source, readable[t], outputs, list, cores, bench::Errors::Hidden);
            report.addTool(tools[t]->label, int(readable[t].size()), cost, ours[mine]);
        }
    }
    QDir(copy).removeRecursively();
    report.print();
    return 0;
}

int measureSmall(const Options &options, const QTemporaryDir &work, int cores)
{
    constexpr int kThreads = 8;
    constexpr int kBatch = 32;
    const QList<QByteArray> jpegs = bench::smallJpegs();
    qint64 bytes = 0;
    for (int i = 0; i < options.small; ++i)
        bytes += jpegs[i % jpegs.size()].size();
    std::printf("%d small pictures (160 x 120 JPEG, %.1f MB in all)\n", options.small, double(bytes) / 1e6);
    bench::Report report(cores, options.small);
    report.describeSetting(work.path(), {});
    report.command(QStringLiteral("reference"),
                   QStringLiteral("%1 threads write %2 files of %3 bytes into an empty folder: open(O_CREAT|O_EXCL), "
                                  "write, fsync, close each; fsync of the folder after every %4 files of a thread "
                                  "and at its end; no renames, no sources removed")
                       .arg(kThreads)
                       .arg(options.small)
                       .arg(bench::kBitmapBytes)
                       .arg(kBatch));
    const QString pictures = work.filePath(QStringLiteral("small"));
    const QString reference = work.filePath(QStringLiteral("reference"));
    // vipsthumbnail, over all cores in batches, reads a folder of the same
    // pictures of its own (ours replaces its sources), made once.
    const bool vips = !QStandardPaths::findExecutable(bench::kVipsParallel.program).isEmpty();
    const QString toolPictures = work.filePath(QStringLiteral("tool-small"));
    const QString outputs = toolOutputs(work);
    const QString list = work.filePath(QStringLiteral("list"));
    QStringList toolNames;
    if (vips) {
        QDir().mkpath(toolPictures);
        bench::writeSmallPictures(toolPictures, options.small, jpegs);
        toolNames = pictureNames(toolPictures);
        report.command(
            bench::kVipsParallel.label,
            bench::describe(bench::kVipsParallel.command(list, outputs, cores, int(toolNames.size())), list, outputs));
    } else {
        report.note(QStringLiteral("%1: not installed, left out").arg(bench::kVipsParallel.label));
    }
    for (int round = 0; round < options.runs; ++round) {
        QDir(pictures).removeRecursively();
        QDir().mkpath(pictures);
        bench::writeSmallPictures(pictures, options.small, jpegs);
        bench::syncFilesystemOf(pictures);
        const bench::OurRun ours = bench::measureOurRun(pictures);
        if (!ours.failure.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(ours.failure));
            return 1;
        }
        report.addOurs(ours);
        QDir(reference).removeRecursively();
        QDir().mkpath(reference);
        bench::syncFilesystemOf(reference);
        const bench::Cost written = bench::durableWriteReference(reference, options.small, kThreads, kBatch);
        report.addReference(written, ours);
        if (vips)
            report.addTool(bench::kVipsParallel.label, int(toolNames.size()),
                           bench::runTool(bench::kVipsParallel, toolPictures, toolNames, outputs, list, cores,
                                          bench::Errors::Hidden),
                           ours);
    }
    QDir(pictures).removeRecursively();
    QDir(reference).removeRecursively();
    QDir(toolPictures).removeRecursively();
    report.print();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (sandbox::isDecoderHelper())
        return sandbox::runDecoderHelper();
    if (argc == 3 && std::strcmp(argv[1], bench::kOneRunOption) == 0)
        return bench::runOnceAndReport(QString::fromLocal8Bit(argv[2]));
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Before any thread exists, so that every process and thread inherits it.
    const int cores = options->cores > 0 ? options->cores : bench::allowedCores();
    const QString cpus = bench::pinToCores(cores);
    if (cpus.isEmpty()) {
        std::fprintf(stderr, "cannot keep to %d CPUs: only %d are allowed\n", cores, bench::allowedCores());
        return 2;
    }
    std::printf("%d cores (CPUs %s), %d run%s\n", cores, qPrintable(cpus), options->runs, options->runs > 1 ? "s" : "");
    QDir().mkpath(options->work);
    QTemporaryDir work(QDir(options->work).filePath(QStringLiteral("work-XXXXXX")));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a work folder in %s\n", qPrintable(options->work));
        return 1;
    }
    if (options->small > 0)
        return measureSmall(*options, work, cores);
    const QString source = options->folder.isEmpty() ? setFolder(options->set) : options->folder;
    if (source.isEmpty()) {
        std::fprintf(stderr, "the %s set could not be made\n", qPrintable(options->set));
        return 1;
    }
    return measurePhotos(*options, source, work, cores);
}
