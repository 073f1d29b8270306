#include "sandbox/helper_process_p.h"

#include "platform/error.h"
#include "sandbox/decoder_protocol.h"
#include "sandbox/helper_lockdown_p.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace sandbox {

namespace proto = decoder_protocol;

namespace {

// The largest resident size `pid` reached, in KiB, while it still runs.
long peakResidentKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// What of this process's environment a helper gets: what glibc needs to
// find the libraries (where the program was started with its own) and the
// language of its texts. Nothing else (no session bus, no token, no home)
// reaches a decoder; the helper's role and the window's process id are
// added to it.
constexpr const char *kPassedVariables[] = {"LD_LIBRARY_PATH", "LANG", "LC_ALL", "LC_CTYPE"};

// The environment of a helper started by the window's process `window`.
std::vector<QByteArray> helperEnvironment(pid_t window)
{
    std::vector<QByteArray> variables;
    for (const char *name : kPassedVariables)
        if (const char *value = std::getenv(name))
            variables.push_back(QByteArray(name) + '=' + value);
    // Every symbol bound as the helper starts: a picture's process lacks
    // the window's own libraries (fork_server_posix.cpp), which a lazy
    // lookup would search.
    variables.push_back(QByteArrayLiteral("LD_BIND_NOW=1"));
    variables.push_back(QByteArray(proto::kRoleVariable) + '=' + proto::kRoleDecoder);
    variables.push_back(QByteArray(proto::kWindowVariable) + '=' + QByteArray::number(window));
    return variables;
}

// A picture's process outlives its helper by as long as its parent-death
// signal takes, and meanwhile holds its picture open: a card that is
// ejected, or a folder that is removed, right after the program ends
// would find a file still in use. It alone holds the other end of its
// socket, so that end closes only when it has exited: this waits for that,
// up to kPictureProcessExitMs, reading away what it still sent.
void awaitPictureProcess(HelperChannel &replies)
{
    constexpr qint64 kPictureProcessExitMs = 2000;
    if (!replies.isOpen())
        return;
    try {
        ChannelWakeup unused;
        HelperChannel *const channels[] = {&replies};
        QElapsedTimer waited;
        waited.start();
        char discarded[256];
        while (waited.elapsed() < kPictureProcessExitMs) {
            const ChannelState state =
                waitForMessages(channels, kPictureProcessExitMs - waited.elapsed(), unused).front();
            if (state == ChannelState::Closed ||
                (state == ChannelState::Readable && replies.receive(discarded, sizeof discarded) <= 0))
                break;
        }
    } catch (const platform::Error &) {
        // Nothing to wait with: the process still ends with its helper.
    }
    replies.close();
}

} // namespace

struct HelperProcess::State {
    pid_t pid = -1;
    HelperChannel channel; // the helper's own: requests out, events in
    HelperChannel replies; // the picture last sent
};

// Every picture has a process of its own: the helper itself decodes none.
const int HelperProcess::kPicturesPerHelper = 0;

std::optional<QString> confinementGap()
{
    if (kernelHasLandlock())
        return std::nullopt;
    return QStringLiteral("this kernel has no Landlock: the decoders can read every file the user can read");
}

void protectFromHelpers()
{
    // The helpers run as the same user: none of them may read this
    // process's memory or trace it, whatever a hostile picture makes of it.
    ::prctl(PR_SET_DUMPABLE, 0);
}

qint64 memoryAvailableBytes()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : meminfo.readAll().split('\n'))
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

qint64 filesThisProcessMayOpen()
{
    rlimit files{};
    return ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? qint64(std::min<rlim_t>(files.rlim_cur, INT64_MAX)) : 1024;
}

HelperProcess::HelperProcess() = default;
HelperProcess::HelperProcess(HelperProcess &&) noexcept = default;
HelperProcess &HelperProcess::operator=(HelperProcess &&other) noexcept
{
    stop(true);
    state_ = std::move(other.state_);
    return *this;
}
HelperProcess::~HelperProcess()
{
    stop(true);
}

HelperChannel &HelperProcess::replies()
{
    return state_->replies;
}
void HelperProcess::endPicture()
{
    state_->replies.close();
}
HelperChannel *HelperProcess::events()
{
    return &state_->channel;
}

bool HelperProcess::sendPicture(const proto::Request &request, platform::NativeHandle file)
{
    // The picture's own socket: its process gets one end, and once the
    // pool closes the other nothing it sends can reach a later picture.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        platform::raiseSystemError(QStringLiteral("Cannot give the decoder its picture"), QByteArray(), errno);
    const int fds[] = {file, pair[1]};
    const bool sent = sendWithDescriptors(
        state_->channel, {QByteArrayView(reinterpret_cast<const char *>(&request), sizeof request)}, fds);
    ::close(pair[1]);
    state_->replies = socketChannel(pair[0]);
    return sent;
}

platform::NativeName thisProgram()
{
    return QByteArrayLiteral("/proc/self/exe");
}

HelperProcess HelperProcess::start(const platform::NativeName &helperProgram)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        platform::raiseSystemError(QStringLiteral("Cannot start a decoder"), helperProgram, errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of this process's but the channel: standard input, output and
    // error lead to /dev/null (not to a terminal the helper could read or
    // change), and whatever the program's starter left open is closed.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // dup2 clears close-on-exec: the helper finds its end at a known place.
    posix_spawn_file_actions_adddup2(&actions, pair[1], kHelperSocketFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kHelperSocketFd + 1);
    std::vector<QByteArray> variables = helperEnvironment(::getpid());
    std::vector<char *> envp;
    for (QByteArray &v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    QByteArray program = helperProgram;
    char *argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (err != 0) {
        ::close(pair[0]);
        platform::raiseSystemError(QStringLiteral("Cannot start a decoder"), program, err);
    }
    HelperProcess helper;
    helper.state_ = std::make_unique<State>();
    helper.state_->pid = pid;
    helper.state_->channel = socketChannel(pair[0]);
    return helper;
}

long HelperProcess::peakMemoryKiB() const
{
    // Read while it is still there. (Its rusage would not do: a child
    // started by posix_spawn shares this process's memory until it runs
    // the program, and its peak counts from ours.)
    return state_ ? peakResidentKiB(state_->pid) : 0;
}

std::optional<QString> HelperProcess::stop(bool kill)
{
    if (!state_)
        return std::nullopt;
    if (kill)
        ::kill(state_->pid, SIGKILL);
    // Closing our end makes a healthy helper leave its loop and exit.
    state_->channel.close();
    int status = 0;
    pid_t reaped;
    do
        reaped = ::waitpid(state_->pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    awaitPictureProcess(state_->replies);
    state_.reset();
    if (reaped <= 0)
        return std::nullopt;
    // A helper that died of a signal of its own (not our kill) says which.
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
        return QString::fromLocal8Bit(::strsignal(WTERMSIG(status)));
    return QString();
}

} // namespace sandbox
