#include "sandbox/helper_lockdown_p.h"

#include "sandbox/picture_filter_p.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <malloc.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sandbox {

namespace {

// The libraries are loaded before the lock-down; what a decode opens is
// the picture's descriptor and the metafile fonts, a few at a time.
constexpr rlim_t kOpenFiles = 64;
// The helper itself only forks and waits: a few milliseconds of CPU per
// hundred pictures. An hour is far beyond any run and still ends one that
// was left behind.
constexpr rlim_t kServerCpuSeconds = 3600;

using Failure = std::optional<QString>;

Failure failedStep(const char *step, int error = errno)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(error)));
}

// Bounds `resource` to at most `soft` and `hard`. A bound the process
// already has that is lower stays (a helper may lower its limits, never
// raise them: under `prlimit --nofile=32` asking for 64 would fail).
Failure limit(int resource, rlim_t soft, rlim_t hard, const char *step)
{
    rlimit now{};
    if (::getrlimit(resource, &now) != 0)
        return failedStep(step);
    const rlim_t hardBound = std::min(hard, now.rlim_max);
    const rlimit bound{std::min(soft, hardBound), hardBound};
    return ::setrlimit(resource, &bound) == 0 ? Failure() : failedStep(step);
}

// Argument `arg` of a call, masked with `mask`, equals `value`. (libseccomp's
// own SCMP_A* macros are C compound literals.)
scmp_arg_cmp maskedEquals(unsigned arg, scmp_datum_t mask, scmp_datum_t value)
{
    return {arg, SCMP_CMP_MASKED_EQ, mask, value};
}

// What the helper itself calls: what a picture's process needs (that
// process narrows this further, picture_filter.cpp), and forking it,
// waiting for it, and its own lock-down. Anything else fails with EPERM:
// no writing to any file (not even standard error), no threads, no
// programs, no network.
Failure installServerFilter()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter)
        return failedStep("seccomp_init", ENOMEM);
    const int allowed[] = {
        SCMP_SYS(read),
        SCMP_SYS(pread64),
        SCMP_SYS(readv),
        SCMP_SYS(recvmsg),
        SCMP_SYS(sendmsg),
        SCMP_SYS(close),
        SCMP_SYS(fstat),
        SCMP_SYS(newfstatat),
        SCMP_SYS(statx),
        SCMP_SYS(stat),
        SCMP_SYS(lstat),
        SCMP_SYS(lseek),
        SCMP_SYS(getdents64),
        SCMP_SYS(access),
        SCMP_SYS(faccessat),
        SCMP_SYS(faccessat2),
        SCMP_SYS(readlink),
        SCMP_SYS(mmap),
        SCMP_SYS(munmap),
        SCMP_SYS(mremap),
        SCMP_SYS(brk),
        SCMP_SYS(madvise),
        SCMP_SYS(mprotect),
        SCMP_SYS(futex),
        SCMP_SYS(exit),
        SCMP_SYS(exit_group),
        SCMP_SYS(rt_sigreturn),
        SCMP_SYS(rt_sigprocmask),
        SCMP_SYS(rt_sigaction),
        SCMP_SYS(sigaltstack),
        SCMP_SYS(clock_gettime),
        SCMP_SYS(clock_nanosleep),
        SCMP_SYS(nanosleep),
        SCMP_SYS(getpid),
        SCMP_SYS(gettid),
        SCMP_SYS(getrandom),
        SCMP_SYS(sched_yield),
        SCMP_SYS(sched_getaffinity),
        SCMP_SYS(set_robust_list),
        SCMP_SYS(rseq),
        SCMP_SYS(getrlimit),
        SCMP_SYS(uname),
        SCMP_SYS(getuid),
        SCMP_SYS(geteuid),
        SCMP_SYS(getgid),
        SCMP_SYS(getegid),
        SCMP_SYS(membarrier),
        // Forking and reaping a picture's process, and what that process
        // does to lock itself down.
        SCMP_SYS(wait4),
        SCMP_SYS(getppid),
        SCMP_SYS(close_range),
        SCMP_SYS(seccomp),
        // Killing a picture's process that was stopped from outside, and
        // abort() in one; the Landlock scope (where the kernel has it) keeps this to itself
        // and its children.
        SCMP_SYS(kill),
        SCMP_SYS(tgkill),
    };
    int failed = 0;
    for (const int call : allowed)
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0)
            ++failed;
    const auto allowWhen = [&](int call, scmp_arg_cmp condition) {
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, condition) != 0)
            ++failed;
    };
    // Opening to read only.
    const scmp_datum_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    allowWhen(SCMP_SYS(openat), maskedEquals(2, writing, 0));
    allowWhen(SCMP_SYS(open), maskedEquals(1, writing, 0));
    // A new process, never a thread or a namespace of its own.
    const scmp_datum_t sharing = CLONE_VM | CLONE_THREAD | CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET;
    allowWhen(SCMP_SYS(clone), maskedEquals(0, sharing, 0));
    // Limits of itself only (pid 0).
    allowWhen(SCMP_SYS(prlimit64), maskedEquals(0, ~scmp_datum_t(0), 0));
    for (const unsigned command : kPictureFcntlCommands)
        allowWhen(SCMP_SYS(fcntl), maskedEquals(1, ~scmp_datum_t(0), command));
    for (const int option : {PR_SET_PDEATHSIG, PR_SET_SECCOMP, PR_SET_NO_NEW_PRIVS, PR_SET_NAME})
        allowWhen(SCMP_SYS(prctl), maskedEquals(0, ~scmp_datum_t(0), scmp_datum_t(option)));
    // clone3 cannot be looked into: it fails as if the kernel had none,
    // and glibc then uses clone.
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0)
        ++failed;
    if (failed > 0) {
        seccomp_release(filter);
        return QStringLiteral("seccomp: %1 rules could not be added").arg(failed);
    }
    const int loaded = seccomp_load(filter);
    seccomp_release(filter);
    return loaded == 0 ? Failure() : failedStep("seccomp", -loaded);
}

// Landlock's rights to files, as far as the kernel knows them: each
// version adds some, and a right the kernel does not know cannot be
// handled (the ruleset would be refused).
constexpr std::uint64_t kLandlockFileRightsV1 = (std::uint64_t(1) << 13) - 1; // execute .. make symlink
constexpr std::uint64_t kLandlockRefer = std::uint64_t(1) << 13;              // version 2
constexpr std::uint64_t kLandlockTruncate = std::uint64_t(1) << 14;           // version 3
constexpr std::uint64_t kLandlockIoctlDev = std::uint64_t(1) << 15;           // version 5

std::uint64_t landlockFileRights(long abi)
{
    std::uint64_t rights = kLandlockFileRightsV1;
    if (abi >= 2)
        rights |= kLandlockRefer;
    if (abi >= 3)
        rights |= kLandlockTruncate;
    if (abi >= 5)
        rights |= kLandlockIoctlDev;
    return rights;
}

// Where libwmf looks for the fonts of a metafile's text: its own font
// map, Ghostscript's, and the fonts themselves. Fonts are public data;
// nothing else on the machine is.
constexpr const char *kFontPlaces[] = {
    "/usr/share/fonts",
    "/etc/libwmf.fontmap",
    "/var/lib/ghostscript/fonts",
    "/usr/share/ghostscript",
};

// Landlock's scopes (version 6): a process of the domain may neither
// signal nor reach an abstract socket of a process outside it.
constexpr std::uint64_t kLandlockScopeAbstractSocket = std::uint64_t(1) << 0;
constexpr std::uint64_t kLandlockScopeSignal = std::uint64_t(1) << 1;

// The ruleset's attributes as the kernel reads them, also where the
// system's headers predate the later fields.
struct LandlockRuleset {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet; // version 4
    std::uint64_t scoped;           // version 6
};

long landlockAbi()
{
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

// Confines every later open to reading the font places above: no other
// file, folder, device or /proc entry (the window's process's memory
// among them) can be opened, whatever the user could read; and, where the
// kernel has scopes, keeps signals and abstract sockets inside. A kernel
// without Landlock passes (the seccomp filter still keeps opens to
// reading); one that has it and refuses a step fails.
Failure confineOpensToFonts()
{
    const long abi = landlockAbi();
    if (abi < 1)
        return {};
    LandlockRuleset ruleset{landlockFileRights(abi), 0, 0};
    size_t attrSize = sizeof(std::uint64_t);
    if (abi >= 6) {
        ruleset.scoped = kLandlockScopeAbstractSocket | kLandlockScopeSignal;
        attrSize = sizeof ruleset;
    } else if (abi >= 4) {
        attrSize = 2 * sizeof(std::uint64_t);
    }
    const int rules = int(::syscall(SYS_landlock_create_ruleset, &ruleset, attrSize, 0));
    if (rules < 0)
        return failedStep("landlock_create_ruleset");
    constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
    constexpr std::uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
    Failure failure;
    for (const char *place : kFontPlaces) {
        const int fd = ::open(place, O_PATH | O_CLOEXEC);
        if (fd < 0)
            continue; // not installed here
        struct stat st {};
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        // A rule for a single file may only grant rights to files.
        const landlock_path_beneath_attr rule{folder ? kReadFile | kReadDir : kReadFile, fd};
        if (::syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0 && !failure)
            failure = failedStep("landlock_add_rule");
        ::close(fd);
    }
    if (!failure && ::syscall(SYS_landlock_restrict_self, rules, 0) != 0)
        failure = failedStep("landlock_restrict_self");
    ::close(rules);
    return failure;
}

// Nothing a helper says goes anywhere: its standard input, output and
// error lead to /dev/null (the pool starts it so; this holds it whatever
// started it), so neither a terminal nor a file that standard error was
// sent to receives or gives a byte (the window's process says why a
// picture failed), and a write can never meet the file-size limit below.
Failure silence()
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return failedStep("open /dev/null");
    bool ok = true;
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ok = ::dup2(null, standard) == standard && ok;
    const int error = errno;
    ::close(null);
    if (!ok)
        return failedStep("dup2 /dev/null", error);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Should anything still write past the limit, the write fails instead
    // of killing the helper.
    ::signal(SIGXFSZ, SIG_IGN);
    return {};
}

// A helper started by root keeps none of root's powers: no reading past
// permissions, no tracing, no raised limits.
Failure dropCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, none) == 0 ? Failure() : failedStep("capset");
}

// When memory runs out, the kernel ends a helper (the pictures' processes
// inherit this), never the window or another program.
Failure killFirstWhenMemoryRunsOut()
{
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return failedStep("open oom_score_adj");
    const bool written = ::write(fd, "1000", 4) == 4;
    const int error = errno;
    ::close(fd);
    return written ? Failure() : failedStep("oom_score_adj", error);
}

// Qt's image code spreads large conversions, scalings and fills (the
// metafile player paints through it) over a pool of threads. A helper has
// no threads: its filter refuses them, and a thread that cannot start
// would leave Qt waiting for it for ever. Qt makes no pool while its
// application is closing down, so the helper starts one and lets it go:
// from then on every image operation runs on this one thread, whatever
// the number of cores.
void keepQtOnThisThread()
{
    static char name[] = "pelorin-decoder";
    static char *argv[] = {name, nullptr};
    int argc = 1;
    {
        QCoreApplication closing(argc, argv);
    }
}

Failure prctlStep(int option, unsigned long value, const char *step)
{
    return ::prctl(option, value, 0, 0, 0) == 0 ? Failure() : failedStep(step);
}

} // namespace

bool kernelHasLandlock()
{
    return landlockAbi() >= 1;
}

std::optional<QString> lockDownForkServer()
{
    // Dying with the window's process is the caller's first step
    // (fork_server_posix.cpp), before any of this.
    if (Failure f = prctlStep(PR_SET_NO_NEW_PRIVS, 1, "no_new_privs"))
        return f;
    // While its /proc files are still its user's: a process that may not
    // be read has them owned by root.
    if (Failure f = killFirstWhenMemoryRunsOut())
        return f;
    // Not to be read or traced by anything of this user, the other helpers
    // included.
    if (Failure f = prctlStep(PR_SET_DUMPABLE, 0, "dumpable"))
        return f;
    // One thread, one malloc arena: glibc would otherwise reserve 64 MiB
    // of address space for each thread that allocates.
    ::mallopt(M_ARENA_MAX, 1);
    // A picture's decode allocates a few hundred KiB in many pieces (libjpeg's
    // pools, the frame's sums): they come from the heap, which a large
    // photograph's buffers (over 1 MiB) do not grow; those are mapped and
    // given back whole.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    keepQtOnThisThread();
    if (Failure f = silence())
        return f;
    if (Failure f = dropCapabilities())
        return f;
    if (Failure f = confineOpensToFonts())
        return f;
    if (Failure f = limit(RLIMIT_FSIZE, 0, 0, "RLIMIT_FSIZE")) // not one byte written to any file
        return f;
    if (Failure f = limit(RLIMIT_CORE, 0, 0, "RLIMIT_CORE"))
        return f;
    if (Failure f = limit(RLIMIT_NOFILE, kOpenFiles, kOpenFiles, "RLIMIT_NOFILE"))
        return f;
    if (Failure f = limit(RLIMIT_CPU, kServerCpuSeconds, kServerCpuSeconds + 5, "RLIMIT_CPU"))
        return f;
    return installServerFilter();
}

std::optional<QString> lockDownPictureProcess(pid_t self, rlim_t addressSpaceBytes, rlim_t cpuSeconds)
{
    if (Failure f = limit(RLIMIT_AS, addressSpaceBytes, addressSpaceBytes, "RLIMIT_AS"))
        return f;
    // The soft limit ends it with SIGXCPU; the hard one, should it catch
    // that, with SIGKILL.
    if (Failure f = limit(RLIMIT_CPU, cpuSeconds, cpuSeconds + 1, "RLIMIT_CPU"))
        return f;
    return installPictureFilter(self);
}

} // namespace sandbox
