#include "sandbox/picture_filter_p.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace sandbox {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "No system-call filter for this architecture"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "arguments are read by their low 32 bits first");

// x32 calls on x86_64 carry this bit; they are refused.
constexpr std::uint32_t kX32Bit = 0x40000000;

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// Builds the program one check after another. While it runs the
// accumulator holds the call's number, except inside a check of an
// argument, which ends in a return either way.
class Program {
public:
    std::vector<sock_filter> code;

    void stmt(std::uint16_t op, std::uint32_t k) { code.push_back(BPF_STMT(op, k)); }
    void jump(std::uint16_t op, std::uint32_t k, std::uint8_t jt, std::uint8_t jf)
    {
        code.push_back(BPF_JUMP(op, k, jt, jf));
    }
    void loadNumber() { stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
    // The low 32 bits of argument `arg`: every argument checked here is an
    // int or unsigned int, of which the kernel reads no more.
    void loadArgument(unsigned arg)
    {
        stmt(BPF_LD | BPF_W | BPF_ABS, std::uint32_t(offsetof(seccomp_data, args) + 8 * arg));
    }

    void refuse(long call)
    {
        jump(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(call), 0, 1);
        stmt(BPF_RET | BPF_K, kRefuse);
    }
    // `call` when argument `arg` is one of `values`.
    void allowWhenArgumentIn(long call, unsigned arg, std::initializer_list<std::uint32_t> values)
    {
        jump(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(call), 0, std::uint8_t(2 + 2 * values.size()));
        loadArgument(arg);
        for (const std::uint32_t value : values) {
            jump(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1);
            stmt(BPF_RET | BPF_K, kAllow);
        }
        stmt(BPF_RET | BPF_K, kRefuse);
    }
};

// What the helper's own filter lets through for the helper alone: forking
// and reaping a picture's process, receiving requests, its own lock-down.
// A picture's process needs none of them.
constexpr long kHelperOnlyCalls[] = {
    SYS_clone, SYS_clone3, SYS_wait4, SYS_waitid, SYS_recvmsg, SYS_close_range, SYS_seccomp, SYS_prctl,
#ifdef SYS_fork
    SYS_fork,  SYS_vfork,
#endif
};

} // namespace

std::vector<sock_filter> pictureFilter(pid_t self)
{
    Program p;
    p.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
    p.stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    p.loadNumber();
    p.jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1);
    p.stmt(BPF_RET | BPF_K, kRefuse);
    for (const long call : kHelperOnlyCalls)
        p.refuse(call);
    // abort() raises its signal with tgkill on its own process.
    p.allowWhenArgumentIn(SYS_kill, 0, {std::uint32_t(self)});
    p.allowWhenArgumentIn(SYS_tgkill, 0, {std::uint32_t(self)});
    p.stmt(BPF_RET | BPF_K, kAllow);
    return std::move(p.code);
}

std::optional<QString> installPictureFilter(pid_t self)
{
    std::vector<sock_filter> code = pictureFilter(self);
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
        return QStringLiteral("seccomp: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
}

} // namespace sandbox
