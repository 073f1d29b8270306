/*
 * Runs commands and measures their wall time, CPU time and peak memory, with helpers that steady
 * the conditions and describe them. A command's own figures come from waiting on that one child,
 * while the per-process readings ask the kernel for running totals, so a caller takes the
 * difference of two CPU readings. Pinning has to come before the commands it should affect, since
 * a child inherits the CPU set of the thread that starts it.
 */
#include "measure.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {

namespace {

double secondsOf(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double cpuSecondsOf(const rusage &usage)
{
    return secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
}

} // namespace

// Keeps the lowest-numbered `cores` of the CPUs already allowed and returns them as text; an empty
// string means the CPU set was left as it was.
QString pinToCores(int cores)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (cores < 1 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < cores)
        return {};
    cpu_set_t kept;
    CPU_ZERO(&kept);
    QList<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < cores; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &kept);
            cpus << cpu;
        }
    if (::sched_setaffinity(0, sizeof kept, &kept) != 0)
        return {};
    // Consecutive CPUs are written as a range, the way taskset takes them.
    const bool consecutive = cpus.last() - cpus.first() == cpus.size() - 1;
    // CPUs 2, 3 and 4 give 4 - 2 == 3 - 1, so "2-4"; CPUs 0 and 2 give 2 against 1, so "0,2".
    if (consecutive)
        return cpus.size() == 1 ? QString::number(cpus.first())
                                : QStringLiteral("%1-%2").arg(cpus.first()).arg(cpus.last());
    QStringList names;
    for (int cpu : cpus)
        names << QString::number(cpu);
    return names.join(QLatin1Char(','));
}

int allowedCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

Cost runCommand(const QList<QByteArray> &argv, const QString &directory, QByteArray *output, Errors errors)
{
    // The spawn call wants writable char pointers, so `args` points into these copies, which must
    // stay unchanged until it returns.
    std::vector<QByteArray> arguments(argv.begin(), argv.end());
    std::vector<char *> args;
    for (QByteArray &a : arguments)
        args.push_back(a.data());
    args.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec leaves the child only the duplicate on its standard output. A status of -1
    // marks a command that never started.
    if (output && ::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return {0, 0, 0, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output)
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errors == Errors::Hidden)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const QByteArray where = QFile::encodeName(directory);
    if (!directory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, where.constData());

    QElapsedTimer wall;
    wall.start();
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go first, or the read loop would never see the end of the
    // output. Reading comes before the wait because a child facing a full pipe would block and
    // never exit.
    if (output) {
        ::close(pipeEnds[1]);
        if (err == 0) {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
                if (got > 0)
                    output->append(buffer, got);
                else if (got == 0 || errno != EINTR)
                    break;
            }
        }
        ::close(pipeEnds[0]);
    }
    if (err != 0)
        return {0, 0, 0, -1};
    int status = 0;
    rusage usage{};
    // A signal can interrupt the wait, so it is retried. `status` is returned in its raw wait
    // form, not as an exit code.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    return {double(wall.nsecsElapsed()) / 1e9, cpuSecondsOf(usage), usage.ru_maxrss, status};
}

double cpuSecondsOf(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return cpuSecondsOf(usage);
}

long peakKiBOf(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    // Linux gives this in KiB; for RUSAGE_CHILDREN it is the largest single child, not a sum.
    return usage.ru_maxrss;
}

// Flushes the whole filesystem that holds `folder`, not just the folder; one that cannot be opened
// is skipped silently.
void syncFilesystemOf(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::syncfs(fd);
    ::close(fd);
}

QString filesystemOf(const QString &folder)
{
    struct statfs about {};
    if (::statfs(QFile::encodeName(folder).constData(), &about) != 0)
        return QStringLiteral("unknown");
    // Unsigned, so that a number with its top bit set, such as 0x9123683E, still matches where the
    // field is a signed 32-bit type.
    switch (static_cast<unsigned long>(about.f_type)) {
    case 0xEF53:
        return QStringLiteral("ext4");
    case 0x01021994:
        return QStringLiteral("tmpfs");
    case 0x9123683E:
        return QStringLiteral("btrfs");
    case 0x58465342:
        return QStringLiteral("xfs");
    case 0x794C7630:
        return QStringLiteral("overlayfs");
    case 0x2FC12FC1:
        return QStringLiteral("zfs");
    case 0x65735546:
        return QStringLiteral("fuse");
    default:
        return QStringLiteral("type 0x%1").arg(qulonglong(about.f_type), 0, 16);
    }
}

Spread spreadOf(std::vector<double> figures)
{
    if (figures.empty())
        return {};
    std::sort(figures.begin(), figures.end());
    const size_t n = figures.size();
    // With an even count the two middle figures are averaged: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
    const double median = n % 2 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2;
    return {median, figures.front(), figures.back()};
}

} // namespace bench
