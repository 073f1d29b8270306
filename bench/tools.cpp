#include "tools.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace bench {

Format formatOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Format::Other;
    const QByteArray head = file.read(4);
    if (head.startsWith("\xFF\xD8\xFF"))
        return Format::Jpeg;
    if (head.startsWith("GIF8"))
        return Format::Gif;
    if (head.startsWith("BM"))
        return Format::Bmp;
    // A placeable metafile's key, or a plain metafile's header: type 1 or
    // 2, header size 9 words.
    if (head == QByteArray("\xD7\xCD\xC6\x9A", 4) || head == QByteArray("\x01\x00\x09\x00", 4) ||
        head == QByteArray("\x02\x00\x09\x00", 4))
        return Format::Wmf;
    return Format::Other;
}

QString nameOf(Format format)
{
    switch (format) {
    case Format::Jpeg:
        return QStringLiteral("JPEG");
    case Format::Gif:
        return QStringLiteral("GIF");
    case Format::Bmp:
        return QStringLiteral("BMP");
    case Format::Wmf:
        return QStringLiteral("WMF");
    case Format::Other:
        break;
    }
    return QStringLiteral("other");
}

namespace {

QByteArray jobsOf(int jobs)
{
    return QByteArray::number(jobs);
}

// xargs over `list` with `options`, running vipsthumbnail into `outputs`.
// vipsthumbnail writes BMP only through ImageMagick, so it writes its own
// uncompressed format, PPM, of the same size: the fairer race.
QList<QByteArray> vipsOver(const QString &list, const QString &outputs, const QList<QByteArray> &options)
{
    return QList<QByteArray>{"xargs", "-0", "-a", QFile::encodeName(list)} + options +
           QList<QByteArray>{"vipsthumbnail", "-s", "98x98!", "-o", QFile::encodeName(outputs) + "/%s.ppm"};
}

} // namespace

// One djpeg per file, as many at once as there are jobs; the pixels go to
// /dev/null, so this is decoding alone.
const Tool kDjpegFloor{QStringLiteral("djpeg -scale 1/8, xargs -P N -n 1"), QStringLiteral("djpeg"),
                       [](const QString &list, const QString &, int jobs, int) -> QList<QByteArray> {
                           return {"xargs",    "-0",         "-a",  QFile::encodeName(list),
                                   "-P",       jobsOf(jobs), "-n",  "1",
                                   "djpeg",    "-scale",     "1/8", "-outfile",
                                   "/dev/null"};
                       }};

// In one process vipsthumbnail gets every file at once (xargs makes one
// command line unless the list passes the system's limit); it starts
// threads of its own.
const Tool kVipsOne{QStringLiteral("vipsthumbnail, one process"), QStringLiteral("vipsthumbnail"),
                    [](const QString &list, const QString &outputs, int, int) { return vipsOver(list, outputs, {}); }};

const Tool kVipsParallel{
    QStringLiteral("vipsthumbnail, xargs -P N, in batches"), QStringLiteral("vipsthumbnail"),
    [](const QString &list, const QString &outputs, int jobs, int files) {
        return vipsOver(list, outputs, {"-P", jobsOf(jobs), "-n", QByteArray::number(vipsBatch(files, jobs))});
    }};

// The jpeg:size hint lets libjpeg decode a JPEG at the smallest DCT scale
// of at least 196 x 196 before ImageMagick shrinks it; one convert per
// file, as many at once as there are jobs.
const Tool kConvertParallel{QStringLiteral("convert jpeg:size, xargs -P N"), QStringLiteral("convert"),
                            [](const QString &list, const QString &outputs, int jobs, int) -> QList<QByteArray> {
                                return {"xargs",
                                        "-0",
                                        "-a",
                                        QFile::encodeName(list),
                                        "-P",
                                        jobsOf(jobs),
                                        "-I",
                                        "{}",
                                        "convert",
                                        "-define",
                                        "jpeg:size=196x196",
                                        "{}",
                                        "-thumbnail",
                                        "98x98!",
                                        QFile::encodeName(outputs) + "/{}.bmp"};
                            }};

int vipsBatch(int files, int jobs)
{
    const int batches = 4 * std::max(1, jobs);
    return std::max(4, (files + batches - 1) / batches);
}

bool writeList(const QString &list, const QStringList &names)
{
    QFile file(list);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const QString &name : names)
        file.write("./" + QFile::encodeName(name) + '\0');
    return file.flush();
}

QString describe(const QList<QByteArray> &command, const QString &list, const QString &outputs)
{
    QStringList words;
    for (const QByteArray &word : command) {
        QString text = QFile::decodeName(word);
        text.replace(list, QStringLiteral("LIST")).replace(outputs, QStringLiteral("OUT"));
        words << text;
    }
    return words.join(QLatin1Char(' '));
}

Cost runTool(const Tool &tool, const QString &folder, const QStringList &names, const QString &outputs,
             const QString &list, int jobs, Errors errors)
{
    if (!writeList(list, names))
        return {0, 0, 0, -1};
    QDir().mkpath(outputs);
    const Cost cost = runCommand(tool.command(list, outputs, jobs, int(names.size())), folder, nullptr, errors);
    QDir(outputs).removeRecursively();
    return cost;
}

} // namespace bench
