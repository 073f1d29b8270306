/*
 * Runs shell recipes that produce test pictures and, for each picture, a raw reference reduction,
 * and reports per file whether it succeeded, with the log. The recipe rows are first grouped into
 * jobs; a prelude then runs alone, and the jobs follow in parallel, at most one per core, driven
 * by a local event loop. Every run goes through the same shell start and the same verdict, so a
 * single command run on request behaves like a batch job.
 */
#include "makers.h"

#include "recipes.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace real_encoders {

namespace {

// Returns without waiting for the shell. The child sees just the variables inserted here, not
// those of the test's own environment, and relative names in the commands resolve in `folder`.
void startShell(QProcess &process, const QString &folder, const QString &commands)
{
    QProcessEnvironment env;
    // Configure found every tool in these folders.
    env.insert(QStringLiteral("PATH"), QStringLiteral(PELORIN_FIXTURE_PATH));
    // Inkscape and GIMP write settings and caches under the home.
    env.insert(QStringLiteral("HOME"), folder + QStringLiteral("/.home"));
    env.insert(QStringLiteral("GIMP2_DIRECTORY"), folder + QStringLiteral("/.home/gimp"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("LADYBIRD"), QStringLiteral(PELORIN_PHOTO_LADYBIRD));
    env.insert(QStringLiteral("DUNE"), QStringLiteral(PELORIN_PHOTO_DUNE));
    env.insert(QStringLiteral("SOURCES"), QStringLiteral(PELORIN_FIXTURE_SOURCES));
    env.insert(QStringLiteral("IMAGEIO_BMP"), QStringLiteral(PELORIN_IMAGEIO_BMP_JAR));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), commands});
}

// Needs a finished process: it reads the exit state and drains the output, which holds stderr too
// because startShell merges the channels.
Made outcome(QProcess &process, const QString &commands)
{
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return {ok, QStringLiteral("$ ") + commands + QLatin1Char('\n') + QString::fromLocal8Bit(process.readAll())};
}

// Rows with the same commands share one run of them.
struct Job {
    QString makers;
    QStringList references;
    QStringList files;
    // Joined with &&, so the first failing command ends the job and fails all its files.
    QString commands() const { return makers + QStringLiteral(" && ") + references.join(QStringLiteral(" && ")); }
};

std::vector<Job> jobsOf(QSize frame)
{
    std::vector<Job> jobs;
    QHash<QString, size_t> jobOf;
    for (const Recipe &r : recipes()) {
        const QString makers = QString::fromUtf8(r.commands);
        const QString file = QString::fromUtf8(r.file);
        if (!jobOf.contains(makers)) {
            // The index is taken before the push, so the first job gets 0. An index stays valid
            // when the vector reallocates, where a pointer would not.
            jobOf.insert(makers, jobs.size());
            jobs.push_back({makers, {}, {}});
        }
        Job &job = jobs[jobOf.value(makers)];
        job.references << referenceCommand(QString::fromUtf8(r.referenceFrom ? r.referenceFrom : r.file), file, frame);
        job.files << file;
    }
    return jobs;
}

} // namespace

QString referenceOf(const QString &file)
{
    return file + QStringLiteral(".reference.rgb");
}

QString referenceCommand(const QString &source, const QString &file, QSize frame)
{
    // [0] takes the first image of a file with several, and ! forces the exact frame size whatever
    // the proportions. The output has no header: 6 bytes a pixel, so 98 × 98 gives 57,624 bytes.
    return QStringLiteral("convert '%1[0]' -auto-orient -colorspace sRGB -background white -alpha remove "
                          "-alpha off -scale %2x%3! -depth 16 -endian LSB rgb:%4")
        .arg(source)
        .arg(frame.width())
        .arg(frame.height())
        .arg(referenceOf(file));
}

Made runInFolder(const QString &folder, const QString &commands)
{
    QProcess process;
    startShell(process, folder, commands);
    process.waitForFinished(-1);
    return outcome(process, commands);
}

QHash<QString, Made> makeAll(const QString &folder, QSize frame)
{
    const std::vector<Job> jobs = jobsOf(frame);
    QHash<QString, Made> made;
    const Made prelude = runInFolder(folder, QString::fromUtf8(kPrelude));
    if (!prelude.ok) {
        // Each file carries the prelude's log, so every row can show why it failed.
        for (const Job &job : jobs)
            for (const QString &file : job.files)
                made.insert(file, prelude);
        return made;
    }

    const int limit = std::max(1, QThread::idealThreadCount());
    // Keeps each process alive, at a fixed address, until all are done; none is destroyed inside
    // its own signal.
    std::vector<std::unique_ptr<QProcess>> processes;
    QEventLoop loop;
    size_t next = 0;
    int running = 0;
    std::function<void()> startMore = [&] {
        for (; running < limit && next < jobs.size(); ++running) {
            const Job &job = jobs[next++];
            QProcess *process = processes.emplace_back(std::make_unique<QProcess>()).get();
            QObject::connect(process, &QProcess::finished, process, [&, process, job] {
                Made result = outcome(*process, job.commands());
                // A job that succeeds but leaves out one of its files fails that file alone.
                for (const QString &file : job.files)
                    made.insert(file, {result.ok && QFile::exists(QDir(folder).filePath(file)), result.log});
                --running;
                startMore();
                // Still zero after startMore means no job is left to start.
                if (running == 0)
                    loop.quit();
            });
            startShell(*process, folder, job.commands());
        }
    };
    startMore();
    // With no jobs nothing would ever quit the loop.
    if (running > 0)
        loop.exec();
    return made;
}

} // namespace real_encoders
