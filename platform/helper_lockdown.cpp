#include "helper_lockdown_p.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace platform {

namespace {

// A helper needs a few dozen MiB for a large photograph decoded at a
// reduced scale; 512 MiB of address space leaves room for the program's
// own libraries and for the largest decode we allow (kMaxDecodeBytes) and
// stops anything that tries to take the machine.
constexpr rlim_t kAddressSpaceBytes = rlim_t(512) << 20;
// Libraries the decoders load (the metafile fonts) plus the one picture
// descriptor of the request.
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

// The system calls a decode needs: reading its descriptor, memory,
// threads of its own (Qt's scaling may use some) and their wake-ups, the
// socket, and opening files to read (libwmf loads its fonts). Anything else fails with EPERM:
// no writing to files, no new processes or programs, no network, no
// signals to others.
bool installSeccomp()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter)
        return false;
    const int allowed[] = {
        SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(write), SCMP_SYS(writev),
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
        // Qt scales a large picture in threads of its own, whose event
        // loops wake each other through these.
        SCMP_SYS(eventfd2), SCMP_SYS(pipe2), SCMP_SYS(poll), SCMP_SYS(ppoll),
    };
    bool ok = true;
    for (const int call : allowed)
        ok = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0 && ok;
    // Threads only: a clone that makes a new process is refused. glibc
    // tries clone3 first and falls back to clone when it is missing.
    ok = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                          maskedEquals(0, CLONE_THREAD, CLONE_THREAD)) == 0 && ok;
    ok = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 && ok;
    // Opening to read only.
    const scmp_datum_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    ok = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, maskedEquals(2, writing, 0)) == 0 && ok;
    ok = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, maskedEquals(1, writing, 0)) == 0 && ok;
    ok = ok && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
}

void lockDownNow()
{
    // Die with the window's process, whatever becomes of it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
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
