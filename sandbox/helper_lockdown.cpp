#include "sandbox/helper_lockdown_p.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <malloc.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// A helper maps the program's libraries (about 140 MiB of address space,
// most of it never touched) and decodes into a frame of at most 64 MiB of
// sums; the one large need is libjpeg's, which holds a progressive JPEG's
// coefficients whole (up to 512 MiB, jpeg_decoder.cpp). 1 GiB covers all of
// that and stops anything that tries to take the machine.
constexpr rlim_t kAddressSpaceBytes = rlim_t(1) << 30;
// The libraries are loaded before the lock-down; what a decode opens is
// the picture's descriptor and the metafile fonts, a few at a time.
constexpr rlim_t kOpenFiles = 64;

void limit(int resource, rlim_t value)
{
    const rlimit bound{value, value};
    ::setrlimit(resource, &bound);
}

// Argument `arg` of a call, masked with `mask`, equals `value`. (libseccomp's
// own SCMP_A* macros are C compound literals.)
scmp_arg_cmp maskedEquals(unsigned arg, scmp_datum_t mask, scmp_datum_t value)
{
    return {arg, SCMP_CMP_MASKED_EQ, mask, value};
}

// The system calls a decode needs: reading its descriptor, memory, the
// socket, and opening files to read (libwmf loads its fonts; Landlock
// keeps those opens to the fonts). Anything else fails with EPERM: no
// writing to any file (not even standard error), no threads, no new
// processes or programs, no network, no signals to others.
bool installSeccomp()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter)
        return false;
    const int allowed[] = {
        SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv),
        SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
        SCMP_SYS(statx), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(lseek), SCMP_SYS(getdents64),
        SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(fcntl),
        SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise),
        SCMP_SYS(mprotect), SCMP_SYS(futex), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn),
        SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction), SCMP_SYS(sigaltstack), SCMP_SYS(clock_gettime),
        SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(getpid), SCMP_SYS(gettid),
        SCMP_SYS(getrandom), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(set_robust_list),
        SCMP_SYS(rseq), SCMP_SYS(getrlimit), SCMP_SYS(prlimit64), SCMP_SYS(uname), SCMP_SYS(getuid),
        SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(membarrier),
    };
    bool ok = true;
    for (const int call : allowed)
        ok = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0 && ok;
    // Opening to read only.
    const scmp_datum_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    ok = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, maskedEquals(2, writing, 0)) == 0 && ok;
    ok = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, maskedEquals(1, writing, 0)) == 0 && ok;
    ok = ok && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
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

// Confines every later open to reading the font places above: no other
// file, folder, device or /proc entry (the window's process's memory
// among them) can be opened, whatever the user could read. Returns false
// where the kernel has no Landlock; the seccomp filter then still keeps
// opens to reading.
bool confineOpensToFonts()
{
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return false;
    const std::uint64_t handled = landlockFileRights(abi);
    const landlock_ruleset_attr ruleset{handled};
    const int rules = int(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    if (rules < 0)
        return false;
    constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
    constexpr std::uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
    for (const char *place : kFontPlaces) {
        const int fd = ::open(place, O_PATH | O_CLOEXEC);
        if (fd < 0)
            continue; // not installed here
        struct stat st {};
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        // A rule for a single file may only grant rights to files.
        const landlock_path_beneath_attr rule{folder ? kReadFile | kReadDir : kReadFile, fd};
        ::syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        ::close(fd);
    }
    const bool confined = ::syscall(SYS_landlock_restrict_self, rules, 0) == 0;
    ::close(rules);
    return confined;
}

// Nothing a helper says goes anywhere: its standard output and error lead
// to /dev/null, so neither a terminal nor a file that standard error was
// sent to receives a byte (the window's process says why a picture
// failed), and a write can never meet the file-size limit below.
void silence()
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Should anything still write past the limit, the write fails instead
    // of killing the helper.
    ::signal(SIGXFSZ, SIG_IGN);
}

// A helper started by root keeps none of root's powers: no reading past
// permissions, no tracing, no raised limits.
void dropCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    ::syscall(SYS_capset, &header, none);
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
    { QCoreApplication closing(argc, argv); }
}

void lockDownNow()
{
    // Die with the window's process, whatever becomes of it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // Not to be read or traced by anything of this user, the other helpers
    // included.
    ::prctl(PR_SET_DUMPABLE, 0);
    // One thread, one malloc arena: glibc would otherwise reserve 64 MiB
    // of address space for each thread that allocates.
    ::mallopt(M_ARENA_MAX, 1);
    // A small picture's decode allocates a few hundred KiB (libjpeg's pools,
    // the frame's sums), freed again at its end. By default glibc maps and
    // unmaps some of that, or gives the heap's top back, for every picture,
    // and each page comes back as a fault the kernel zeroes: a tenth of a
    // helper's time on thousands of small pictures. Up to 8 MiB of heap is
    // kept instead; what is larger than 1 MiB (a large photograph's buffers)
    // is still mapped and given back whole.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    keepQtOnThisThread();
    silence();
    dropCapabilities();
    confineOpensToFonts();
    limit(RLIMIT_AS, kAddressSpaceBytes);
    limit(RLIMIT_FSIZE, 0); // not one byte written to any file
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_NOFILE, kOpenFiles);
    // Where the kernel or the sandbox has no seccomp the limits above
    // still hold.
    installSeccomp();
}

} // namespace

void lockDownHelper()
{
    lockDownNow();
}

} // namespace platform
