#include "decoder_helper.h"

#include "decoder_protocol_p.h"
#include "decoders.h"
#include "error.h"
#include "picture.h"

#include <QByteArray>
#include <QImage>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <vector>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

namespace proto = decoder_protocol;

// A helper needs a few dozen MiB for a large photograph decoded at a
// reduced scale; 512 MiB of address space leaves room for the program's
// own libraries and for the largest decode we allow (kMaxDecodeBytes) and
// stops anything that tries to take the machine.
constexpr rlim_t kAddressSpaceBytes = rlim_t(512) << 20;
// Libraries the decoders load (the metafile fonts) plus the one picture
// descriptor of the request.
constexpr rlim_t kOpenFiles = 64;
// Pictures beyond this are refused before they are read into memory.
constexpr qint64 kMaxInputBytes = kMaxDecodeBytes;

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

void lockDown()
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

// Faults a test can ask for, by the first bytes of a picture, when the
// helper's environment says so. Never active otherwise.
void testFault(const QByteArray &data)
{
    static const bool enabled = qEnvironmentVariableIsSet("PELORIN_TEST_DECODER_FAULTS");
    if (!enabled || !data.startsWith("PELORIN-TEST:"))
        return;
    if (data.startsWith("PELORIN-TEST:crash"))
        std::abort();
    if (data.startsWith("PELORIN-TEST:hang"))
        for (volatile bool spinning = true; spinning;) {
        }
    if (data.startsWith("PELORIN-TEST:exhaust")) {
        std::vector<std::unique_ptr<char[]>> hoard; // kept, so no allocation can be left out
        for (;;) {
            hoard.emplace_back(new char[64 << 20]);
            std::memset(hoard.back().get(), 1, 64 << 20);
        }
    }
    if (data.startsWith("PELORIN-TEST:escape")) {
        // What a decoder taken over by a hostile picture could still do.
        const auto outcome = [](bool done) { return done ? QStringLiteral("allowed") : QString::fromLocal8Bit(std::strerror(errno)); };
        const QByteArray target = data.mid(int(std::strlen("PELORIN-TEST:escape "))).trimmed();
        const int file = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const QString write = outcome(file >= 0);
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        const QString fork = outcome(child > 0);
        const int net = ::socket(AF_INET, SOCK_STREAM, 0);
        const QString socket = outcome(net >= 0);
        throw Error(ErrorCode::NotAPicture,
                    QStringLiteral("write: %1; fork: %2; socket: %3").arg(write, fork, socket));
    }
}

struct Outcome {
    proto::Reply reply{};
    QByteArray text;
    QImage frame;
};

std::int32_t codeOf(const Error &e) { return std::int32_t(e.code()); }

// Probes, decodes and scales one picture; records what failed instead of
// raising.
Outcome decodeData(QByteArray data, QSize frameSize)
{
    Outcome out;
    out.reply = {proto::kReplyMagic, 0, proto::kOk, 0, 0, proto::kOk, 0, 0, 0};
    try {
        testFault(data);
        const QSize size = probePicture(data);
        out.reply.width = size.width();
        out.reply.height = size.height();
    } catch (const Error &e) {
        out.reply.probeCode = out.reply.decodeCode = codeOf(e);
        out.text = e.text().toUtf8();
        return out;
    } catch (const std::bad_alloc &) {
        out.reply.probeCode = out.reply.decodeCode = std::int32_t(ErrorCode::Limit);
        out.text = "out of memory";
        return out;
    }
    try {
        DecodedPicture picture = decodePicture(data, frameSize);
        data.clear();
        QImage frame = picture.image.size() == frameSize
                           ? std::move(picture.image)
                           : picture.image.scaled(frameSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        out.frame = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (out.frame.size() != frameSize)
            throw std::bad_alloc();
        out.reply.frameWidth = frameSize.width();
        out.reply.frameHeight = frameSize.height();
    } catch (const Error &e) {
        out.reply.decodeCode = codeOf(e);
        out.text = e.text().toUtf8();
    } catch (const std::bad_alloc &) {
        out.reply.decodeCode = std::int32_t(ErrorCode::Limit);
        out.text = "out of memory";
    }
    return out;
}

Outcome decode(const proto::Request &request, int fd)
{
    Outcome out;
    try {
        out = decodeData(readPictureFrom(fd, QByteArrayLiteral("the picture"), kMaxInputBytes), QSize(request.frameWidth, request.frameHeight));
    } catch (const Error &e) {
        out.reply = {proto::kReplyMagic, 0, codeOf(e), 0, 0, codeOf(e), 0, 0, 0};
        out.text = e.text().toUtf8();
    } catch (const std::bad_alloc &) {
        const auto limit = std::int32_t(ErrorCode::Limit);
        out.reply = {proto::kReplyMagic, 0, limit, 0, 0, limit, 0, 0, 0};
        out.text = "out of memory";
    }
    out.reply.job = request.job;
    return out;
}

bool receive(int socket, proto::Request &request, int &fd)
{
    iovec io{&request, sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof request) || request.magic != proto::kRequestMagic)
        return false;
    fd = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    const qint64 pixels = qint64(request.frameWidth) * request.frameHeight;
    return fd >= 0 && request.frameWidth > 0 && request.frameHeight > 0 && pixels <= proto::kMaxFramePixels;
}

bool send(int socket, Outcome &out)
{
    out.text.truncate(proto::kMaxTextBytes);
    out.reply.textBytes = std::uint32_t(out.text.size());
    iovec io[3] = {{&out.reply, sizeof out.reply},
                   {out.text.data(), size_t(out.text.size())},
                   {const_cast<uchar *>(out.frame.constBits()), size_t(out.frame.isNull() ? 0 : out.frame.sizeInBytes())}};
    msghdr message{};
    message.msg_iov = io;
    message.msg_iovlen = 3;
    ssize_t n;
    do
        n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n >= 0;
}

} // namespace

QImage decodeToFrame(QByteArrayView data, QSize frameSize)
{
    return decodeData(data.toByteArray(), frameSize).frame;
}

bool isDecoderHelper()
{
    return qgetenv(proto::kRoleVariable) == proto::kRoleDecoder;
}

int runDecoderHelper()
{
    lockDown();
    const int socket = proto::kSocketFd;
    for (;;) {
        proto::Request request{};
        int fd = -1;
        if (!receive(socket, request, fd))
            return 0; // the window's process is gone, or said something we do not understand
        Outcome out = decode(request, fd);
        ::close(fd);
        if (!send(socket, out))
            return 0;
    }
}

} // namespace platform
