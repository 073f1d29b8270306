#include "sandbox/helper_process_p.h"

#include "platform/error.h"
#include "sandbox/decoder_protocol.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace platform {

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

} // namespace

struct HelperProcess::State {
    pid_t pid = -1;
    HelperChannel channel;
};

void protectFromHelpers()
{
    // The helpers run as the same user: none of them may read this
    // process's memory or trace it, whatever a hostile picture makes of it.
    ::prctl(PR_SET_DUMPABLE, 0);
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
HelperProcess::~HelperProcess() { stop(true); }

HelperChannel &HelperProcess::channel() { return state_->channel; }

NativeName thisProgram()
{
    return QByteArrayLiteral("/proc/self/exe");
}

HelperProcess HelperProcess::start(const NativeName &helperProgram)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        raiseSystemError(QStringLiteral("Cannot start a decoder"), helperProgram, errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec: the helper finds its end at a known place.
    posix_spawn_file_actions_adddup2(&actions, pair[1], kHelperSocketFd);
    std::vector<QByteArray> variables;
    for (char **e = environ; *e; ++e)
        if (!QByteArray(*e).startsWith(QByteArray(proto::kRoleVariable) + '='))
            variables.emplace_back(*e);
    variables.push_back(QByteArray(proto::kRoleVariable) + '=' + proto::kRoleDecoder);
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
        raiseSystemError(QStringLiteral("Cannot start a decoder"), program, err);
    }
    HelperProcess helper;
    helper.state_ = std::make_unique<State>(State{pid, socketChannel(pair[0])});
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
    state_.reset();
    if (reaped <= 0)
        return std::nullopt;
    // A helper that died of a signal of its own (not our kill) says which.
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
        return QString::fromLocal8Bit(::strsignal(WTERMSIG(status)));
    return QString();
}

} // namespace platform
