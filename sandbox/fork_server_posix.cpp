#include "sandbox/helper_serve_p.h"

#include "sandbox/helper_lockdown_p.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The Linux helper is a fork server: locked down once, it never reads a
// picture itself. For each request it forks a process that keeps only
// that picture's file and that picture's own reply socket (which the pool
// made for it and closes once the picture is done), so whatever a hostile
// picture makes of its process, it can answer for no other picture and
// finds nothing of one. A fork costs a fraction of a millisecond, far less
// than starting the program again.

namespace sandbox {

namespace proto = decoder_protocol;

namespace {

// The longest a picture's process may use the CPU, in seconds: above the
// longest deadline the pool gives one (10 s and 40 ms for each million
// pixels of the largest, 65535 × 65535: about 182 s), so that it never cuts
// a picture short but ends one whose pool is gone.
constexpr rlim_t kPictureCpuSeconds = 200;

// The window's process id, from the environment the pool started this
// with; 0 when it is missing.
pid_t windowPid()
{
    return pid_t(qEnvironmentVariableIntValue(proto::kWindowVariable));
}

// The address space this process holds now, in bytes: what a picture's
// process starts with, before its grant.
rlim_t addressSpaceNow()
{
    std::FILE *statm = std::fopen("/proc/self/statm", "re");
    if (!statm)
        return 0;
    unsigned long pages = 0;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    return read ? rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) : 0;
}

// Libraries only the window uses (display, desktop bus, journal, hashes,
// markdown and what those pull in): no decode runs a byte of them. Each is
// five mappings, and a fork copies every mapping one by one (and its exit
// tears each down again), which is most of what a picture's process costs;
// these are kept out of the pictures' processes. The helper binds every
// symbol as it starts (LD_BIND_NOW, helper_process_posix.cpp), so the
// dynamic linker never searches them in a picture's process. Names are
// matched up to ".so".
constexpr std::string_view kWindowOnlyLibraries[] = {
    "libQt6Widgets", "libQt6DBus", "libdbus-1",     "libsystemd",   "libcap",   "libgcrypt", "libgpg-error", "liblzma",
    "liblz4",        "libX11",     "libxcb",        "libXau",       "libXdmcp", "libbsd",    "libmd",        "libEGL",
    "libGLX",        "libOpenGL",  "libGLdispatch", "libxkbcommon", "libmd4c",  "libxxhash", "libseccomp",
};

bool windowOnly(std::string_view path)
{
    const std::string_view file = path.substr(path.rfind('/') + 1);
    const std::string_view name = file.substr(0, file.find(".so"));
    return name.size() < file.size() && std::find(std::begin(kWindowOnlyLibraries), std::end(kWindowOnlyLibraries),
                                                  name) != std::end(kWindowOnlyLibraries);
}

// Keeps the mappings of the window-only libraries out of every later
// fork; returns their size in bytes. Where /proc cannot be read, the
// pictures' processes get everything, as from a plain fork.
rlim_t keepWindowLibrariesFromPictures()
{
    std::FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return 0;
    rlim_t kept = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        int pathAt = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &pathAt) != 2 || pathAt <= 0)
            continue;
        std::string_view path(line + pathAt);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
            path.remove_suffix(1);
        if (!path.empty() && windowOnly(path) &&
            ::madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTFORK) == 0)
            kept += end - start;
    }
    std::fclose(maps);
    return kept;
}

void closeRange(int first, int last)
{
    if (first <= last)
        ::syscall(SYS_close_range, unsigned(first), unsigned(last), 0u);
}

// Closes every descriptor but standard input, output and error and the
// two given.
bool closeAllBut(int a, int b)
{
    const int low = std::min(a, b), high = std::max(a, b);
    closeRange(3, low - 1);
    closeRange(low + 1, high - 1);
    closeRange(high + 1, INT_MAX);
    // Nothing but those may be left: 3 is the helper's own channel.
    return ::fcntl(kHelperSocketFd, F_GETFD) < 0 || low == kHelperSocketFd;
}

// One request as received: its two descriptors, the picture's file and
// the socket its replies go on.
struct Received {
    proto::Request request{};
    int file = -1;
    int replies = -1;
};

// Returns false when the pool closed the channel or sent anything else
// than a request with its two descriptors.
bool receive(Received &r)
{
    int fds[2] = {-1, -1};
    const qint64 n =
        receiveWithDescriptors(helperChannel(), reinterpret_cast<char *>(&r.request), sizeof r.request, fds);
    r.file = fds[0];
    r.replies = fds[1];
    const qint64 pixels = qint64(r.request.frameWidth) * r.request.frameHeight;
    const bool whole = n == qint64(sizeof r.request) && r.file >= 0 && r.replies >= 0 &&
                       r.request.magic == proto::kRequestMagic && r.request.frameWidth > 0 &&
                       r.request.frameHeight > 0 && pixels <= proto::kMaxFramePixels;
    if (!whole) {
        platform::closeNativeHandle(r.file);
        platform::closeNativeHandle(r.replies);
    }
    return whole;
}

// The picture's process: narrows its lock-down, then answers. Never
// returns.
[[noreturn]] void answerInOwnProcess(const Received &r, pid_t server, rlim_t baseAddressSpace)
{
    HelperChannel replies = borrowedSocketChannel(r.replies);
    const auto refuse = [&](const QString &why) {
        const proto::Reply reply{
            proto::kReplyMagic, r.request.job, proto::kLockedOut, 0, 0, proto::kLockedOut, 0, 0, 0};
        proto::sendReply(replies, reply, why.toUtf8(), QImage());
        ::_exit(1);
    };
    // Nothing of the helper's own, of earlier pictures or of the server's
    // channel is left to it.
    if (!closeAllBut(r.file, r.replies))
        refuse(QStringLiteral("close_range: the helper's channel is still open"));
    // It dies with the helper; one that went before this was asked for is
    // seen as a new parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        refuse(QStringLiteral("PR_SET_PDEATHSIG: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (::getppid() != server)
        ::_exit(0);
    // As the system's tools list it (ps, top): a picture's own process.
    ::prctl(PR_SET_NAME, "pelorin-picture");
    const std::uint32_t grantMiB = std::min(r.request.grantMiB, proto::kLargestGrantMiB);
    const rlim_t addressSpace = baseAddressSpace + (rlim_t(grantMiB) << 20);
    if (const std::optional<QString> failed = lockDownPictureProcess(::getpid(), addressSpace, kPictureCpuSeconds))
        refuse(*failed);
    const bool answered = answerRequest(r.request, r.file, replies, grantMiB < proto::kLargestGrantMiB);
    ::_exit(answered ? 0 : 2);
}

// Waits for the picture's process `pid` to end. One that is stopped from
// outside would hold its picture until the deadline: it is killed at once.
proto::Event reap(pid_t pid, std::uint32_t job)
{
    proto::Event event{proto::kEventMagic, proto::Event::Ended, job, 0, 0, 0, 0, 0};
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t reaped = ::wait4(pid, &status, WUNTRACED, &usage);
        if (reaped < 0 && errno == EINTR)
            continue;
        if (reaped == pid && WIFSTOPPED(status)) {
            event.stopped = 1;
            ::kill(pid, SIGKILL);
            continue;
        }
        event.waitStatus = status;
        event.peakKiB = usage.ru_maxrss;
        return event;
    }
}

// Says why this helper decodes nothing and waits for the pool to end it.
// (Were it to exit with a request unread, the pool would find its channel
// reset, the reason lost.)
int refuse(HelperChannel &channel, const QString &why)
{
    const proto::Event refused{proto::kEventMagic, proto::Event::Refused, 0, 0, 0, 0, 0, 0};
    proto::sendEvent(channel, refused, QByteArrayLiteral("the decoder could not lock itself down: ") + why.toUtf8());
    char discarded[sizeof(proto::Request)];
    iovec io{discarded, sizeof discarded};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // The descriptors of requests read so go with them.
    for (;;) {
        const ssize_t n = ::recvmsg(kHelperSocketFd, &message, 0);
        if (n == 0 || (n < 0 && errno != EINTR))
            return 1;
    }
}

} // namespace

int runForkServer()
{
    HelperChannel &channel = helperChannel();
    ::prctl(PR_SET_NAME, "pelorin-decoder");
    // Die with the window's process; and if it went before this was asked
    // for, this process already has another parent, and ends.
    const pid_t window = windowPid();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return refuse(channel,
                      QStringLiteral("PR_SET_PDEATHSIG: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (window <= 0 || ::getppid() != window)
        return 1;
    // Nothing the window's process or whatever started it left open is
    // of use here, whatever it is (a terminal, a file read before).
    closeRange(kHelperSocketFd + 1, INT_MAX);
    // Read while /proc may still be opened; what this process maps later
    // (a few pages) is within every grant's margin.
    const rlim_t keptOut = keepWindowLibrariesFromPictures();
    const rlim_t baseAddressSpace = addressSpaceNow() - keptOut + (rlim_t(16) << 20);
    if (const std::optional<QString> failed = lockDownForkServer())
        return refuse(channel, *failed);
    const pid_t server = ::getpid();
    for (;;) {
        Received r;
        if (!receive(r))
            return 0; // the window's process is gone, or said something we do not understand
        const pid_t pid = ::fork();
        if (pid == 0)
            answerInOwnProcess(r, server, baseAddressSpace);
        const int forkError = pid < 0 ? errno : 0;
        ::close(r.file);
        ::close(r.replies);
        proto::Event event{proto::kEventMagic, proto::Event::Ended, r.request.job, 0, forkError, 0, 0, 0};
        if (pid > 0)
            event = reap(pid, r.request.job);
        if (!proto::sendEvent(channel, event))
            return 0;
    }
}

} // namespace sandbox
