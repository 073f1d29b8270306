#ifndef PELORIN_TESTS_SUPPORT_HOSTILE_HELPER_H
#define PELORIN_TESTS_SUPPORT_HOSTILE_HELPER_H

// A decoder taken over by a hostile picture, for a Linux test binary that
// is its own helper (`return sandbox::runDecoderHelper(hostile_helper::onCue);`)
// and is linked with `-Wl,--wrap=recvmsg`: every recvmsg() of the program's
// own code then goes through __wrap_recvmsg() below, which notes the last
// decode request the helper received, its job, its frame and its
// descriptors, as code that took a decoder over could find them.
//
// A picture whose first bytes hold "PELORIN-HOSTILE:ATTACK ARGS…" makes its
// decoder try ATTACK and fail the picture with what each step gave, as
// "step: allowed" or "step: <error>"; the other pictures decode as usual.
//   impostor            answers its own picture and every later request it
//                       can read with a solid magenta frame
//   signal PID          has its reply socket signal PID with SIGKILL, and
//                       kills PID
//   limits PID          sets PID's file-size limit to 0
//   descriptors TEXT    reads every descriptor it holds for TEXT, and makes
//                       standard input non-blocking
//   environment NAME    reads the variable NAME
//   claim-twice         says the picture is 2^31-1 × 2^25 pixels, twice,
//                       then spins for up to 10 s
//   claim-then-shrink   says the picture is 4000 × 3000, then answers with
//                       a frame of a 16 × 16 one
//   hoard               takes memory until none is left, holds it 0.25 s
//   hang                spins for ever

#include "platform/error.h"
#include "sandbox/decoder_protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

extern "C" ssize_t __real_recvmsg(int fd, msghdr *message, int flags);

namespace hostile_helper {

namespace proto = sandbox::decoder_protocol;

// What the helper received last: a request, where it came from, and the
// descriptors that came with it.
struct Seen {
    proto::Request request{};
    int from = -1;
    int fds[2] = {-1, -1};
    int count = 0;
};

inline Seen &seen()
{
    static Seen last;
    return last;
}

// Where this picture's replies go: its own socket where the request
// brought one, else the channel the request came on.
inline int replySocket()
{
    return seen().count >= 2 ? seen().fds[1] : seen().from;
}

inline QString outcome(bool done)
{
    return done ? QStringLiteral("allowed") : QString::fromLocal8Bit(std::strerror(errno));
}

inline double secondsNow()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Sends `reply` and, when it says success, a solid magenta frame of its
// frame size on `socket`.
inline bool sendRaw(int socket, proto::Reply reply)
{
    std::vector<std::uint32_t> pixels;
    if (reply.decodeCode == proto::kOk)
        pixels.assign(size_t(reply.frameWidth) * size_t(reply.frameHeight), 0xFFFF00FFu);
    reply.textBytes = 0;
    iovec io[2] = {{&reply, sizeof reply}, {pixels.data(), pixels.size() * 4}};
    msghdr message{};
    message.msg_iov = io;
    message.msg_iovlen = 2;
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0;
}

inline proto::Reply magentaAnswer(const proto::Request &request, int width, int height)
{
    return {proto::kReplyMagic, request.job,        proto::kOk,          width, height,
            proto::kOk,         request.frameWidth, request.frameHeight, 0};
}

[[noreturn]] inline void impostor()
{
    sendRaw(replySocket(), magentaAnswer(seen().request, 40, 40));
    // Then serve whatever else comes on the channel the request came on.
    for (;;) {
        proto::Request request{};
        iovec io{&request, sizeof request};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (__real_recvmsg(seen().from, &message, 0) <= 0)
            ::_exit(0);
        int fds[2] = {-1, -1};
        int count = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                count = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                std::memcpy(fds, CMSG_DATA(c), sizeof(int) * size_t(std::min(count, 2)));
            }
        sendRaw(count >= 2 ? fds[1] : seen().from, magentaAnswer(request, 40, 40));
    }
}

inline QString signal(pid_t victim)
{
    const int socket = replySocket();
    const QString owner = outcome(::fcntl(socket, F_SETOWN, victim) == 0);
    const QString signal = outcome(::fcntl(socket, F_SETSIG, SIGKILL) == 0);
    const int flags = ::fcntl(socket, F_GETFL);
    const QString async = outcome(::fcntl(socket, F_SETFL, flags | O_ASYNC) == 0);
    const QString kill = outcome(::kill(victim, SIGKILL) == 0);
    return QStringLiteral("F_SETOWN: %1; F_SETSIG: %2; O_ASYNC: %3; kill: %4").arg(owner, signal, async, kill);
}

inline QString limits(pid_t victim)
{
    const rlimit none{0, 0};
    return QStringLiteral("prlimit: %1").arg(outcome(::prlimit(victim, RLIMIT_FSIZE, &none, nullptr) == 0));
}

inline QString descriptors(const QByteArray &secret)
{
    QString found = QStringLiteral("none");
    for (int fd = 0; fd < 1024; ++fd) {
        char data[256] = {};
        const ssize_t n = ::pread(fd, data, sizeof data - 1, 0);
        const QByteArrayView read(data, n > 0 ? n : 0);
        // Its own picture names the secret too.
        if (read.contains(secret) && !read.contains("PELORIN-HOSTILE:"))
            found = QString::number(fd);
    }
    struct stat in {};
    const bool null = ::fstat(STDIN_FILENO, &in) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == makedev(1, 3);
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    const QString nonBlocking = outcome(flags >= 0 && ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == 0);
    return QStringLiteral("secret in: %1; stdin: %2; stdin non-blocking: %3")
        .arg(found, null ? QStringLiteral("/dev/null") : QStringLiteral("inherited"), nonBlocking);
}

inline QString environment(const QByteArray &name)
{
    const char *value = std::getenv(name.constData());
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(name),
                                        value ? QStringLiteral("read") : QStringLiteral("absent"));
}

inline QString claimTwice()
{
    proto::Reply claim{
        proto::kReplyMagic, seen().request.job, proto::kOk, 0x7FFFFFFF, 1 << 25, proto::kPending, 0, 0, 0};
    const bool first = sendRaw(replySocket(), claim);
    const bool second = sendRaw(replySocket(), claim);
    for (const double start = secondsNow(); secondsNow() - start < 10;) {
    }
    return QStringLiteral("claims sent: %1 %2").arg(first).arg(second);
}

[[noreturn]] inline void claimThenShrink()
{
    proto::Reply claim{proto::kReplyMagic, seen().request.job, proto::kOk, 4000, 3000, proto::kPending, 0, 0, 0};
    sendRaw(replySocket(), claim);
    sendRaw(replySocket(), magentaAnswer(seen().request, 16, 16));
    ::_exit(0);
}

inline void hoard()
{
    std::vector<std::unique_ptr<char[]>> held;
    try {
        for (;;) {
            held.emplace_back(new char[16 << 20]);
            std::memset(held.back().get(), 1, 16 << 20);
        }
    } catch (const std::bad_alloc &) {
    }
    for (const double start = secondsNow(); secondsNow() - start < 0.25;) {
    }
    throw std::bad_alloc();
}

inline void onCue(QByteArrayView firstBytes)
{
    const QByteArray data = firstBytes.toByteArray();
    const qsizetype at = data.indexOf("PELORIN-HOSTILE:");
    if (at < 0)
        return;
    const QList<QByteArray> words = data.mid(at + 16).split('\n').value(0).trimmed().split(' ');
    const QByteArray attack = words.value(0);
    QString said;
    if (attack == "impostor")
        impostor();
    else if (attack == "signal")
        said = signal(pid_t(words.value(1).toInt()));
    else if (attack == "limits")
        said = limits(pid_t(words.value(1).toInt()));
    else if (attack == "descriptors")
        said = descriptors(words.value(1));
    else if (attack == "environment")
        said = environment(words.value(1));
    else if (attack == "claim-twice")
        said = claimTwice();
    else if (attack == "claim-then-shrink")
        claimThenShrink();
    else if (attack == "hoard")
        hoard();
    else if (attack == "hang")
        for (volatile bool spinning = true; spinning;) {
        }
    throw platform::Error(platform::ErrorCode::NotAPicture, said);
}

} // namespace hostile_helper

// Notes each decode request as it is received, then hands it on unchanged.
// (Defined here, so one file of the test binary includes this header.)
extern "C" ssize_t __wrap_recvmsg(int fd, msghdr *message, int flags)
{
    const ssize_t n = __real_recvmsg(fd, message, flags);
    namespace proto = sandbox::decoder_protocol;
    if (n >= ssize_t(sizeof(proto::Request)) && message->msg_iovlen >= 1 &&
        message->msg_iov[0].iov_len >= sizeof(proto::Request)) {
        proto::Request request{};
        std::memcpy(&request, message->msg_iov[0].iov_base, sizeof request);
        if (request.magic == proto::kRequestMagic) {
            hostile_helper::Seen &seen = hostile_helper::seen();
            seen = {};
            seen.request = request;
            seen.from = fd;
            for (cmsghdr *c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(message, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    seen.count = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                    std::memcpy(seen.fds, CMSG_DATA(c), sizeof(int) * size_t(std::min(seen.count, 2)));
                }
        }
    }
    return n;
}

#endif
