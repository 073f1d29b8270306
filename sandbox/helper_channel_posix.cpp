/*
 * Carries whole messages, and the file descriptors that ride with them, over a Unix socket, and
 * lets one thread wait on many such sockets at once. send() and receive() are thin wrappers that
 * pass a single descriptor through sendWithDescriptors() and receiveWithDescriptors(), which do
 * the socket calls. A channel is a State holding the socket and whether close() may close it.
 * waitForMessages() polls the channels together with the read end of a pipe, to which wake()
 * writes from another thread.
 */
#include "sandbox/helper_channel_p.h"

#include "platform/error.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sandbox {

struct HelperChannel::State {
    int socket = -1;
    bool owned = true; // the helper's own end stays open for its life
};

HelperChannel::HelperChannel() = default;
HelperChannel::HelperChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
HelperChannel::HelperChannel(HelperChannel &&) noexcept = default;
// State has no destructor that closes its socket, so the one held before is closed here first; a
// defaulted assignment would leak it.
HelperChannel &HelperChannel::operator=(HelperChannel &&other) noexcept
{
    close();
    state_ = std::move(other.state_);
    return *this;
}
HelperChannel::~HelperChannel()
{
    close();
}

// Resetting the state makes a second call harmless, and the destructor finds nothing to close in a
// channel that was moved from.
void HelperChannel::close()
{
    if (state_ && state_->owned)
        ::close(state_->socket);
    state_.reset();
}

HelperChannel socketChannel(int socket)
{
    return HelperChannel(std::make_unique<HelperChannel::State>(HelperChannel::State{socket, true}));
}

HelperChannel borrowedSocketChannel(int socket)
{
    return HelperChannel(std::make_unique<HelperChannel::State>(HelperChannel::State{socket, false}));
}

HelperChannel &helperChannel()
{
    static HelperChannel channel(std::make_unique<HelperChannel::State>(HelperChannel::State{kHelperSocketFd, false}));
    return channel;
}

// The most descriptors one message carries: a request's picture file and
// its reply socket.
constexpr size_t kMaxDescriptors = 2;

bool sendWithDescriptors(HelperChannel &channel, std::initializer_list<QByteArrayView> parts,
                         std::span<const int> files)
{
    iovec io[4];
    size_t count = 0;
    for (QByteArrayView part : parts)
        if (count < std::size(io))
            io[count++] = {const_cast<char *>(part.data()), size_t(part.size())};
    // The buffer is written through cmsghdr pointers, hence the alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxDescriptors * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = io;
    message.msg_iovlen = count;
    files = files.first(std::min(files.size(), kMaxDescriptors));
    if (!files.empty()) {
        message.msg_control = control;
        // CMSG_SPACE counts the padding after the data, CMSG_LEN does not: for one descriptor on
        // 64-bit Linux they are 24 and 20 bytes.
        message.msg_controllen = CMSG_SPACE(files.size() * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(files.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), files.data(), files.size() * sizeof(int));
    }
    ssize_t n;
    // Without MSG_NOSIGNAL, a peer that has gone would end this process with SIGPIPE instead of
    // making the call fail.
    do
        n = ::sendmsg(channel.state().socket, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n >= 0;
}

qint64 receiveWithDescriptors(HelperChannel &channel, char *into, qint64 capacity, std::span<int> files)
{
    iovec io{into, size_t(capacity)};
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxDescriptors * sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(channel.state().socket, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    // Done before any return, so the caller can rely on -1 in each slot that received nothing,
    // even after a failure.
    std::fill(files.begin(), files.end(), -1);
    size_t kept = 0;
    // The system sets MSG_CTRUNC when more descriptors came than `control` has room for.
    bool extra = (message.msg_flags & MSG_CTRUNC) != 0;
    if (n >= 0)
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // On 64-bit Linux two descriptors give a cmsg_len of 24, less the 16 of the header: 8
            // / 4 = 2.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (kept < files.size()) {
                    files[kept++] = fd;
                } else {
                    ::close(fd);
                    extra = true;
                }
            }
        }
    if (extra) {
        // The slots go back to -1, so a caller that closes them afterwards cannot hit a number
        // reused since.
        for (int &fd : files)
            platform::closeNativeHandle(std::exchange(fd, -1));
        return -1;
    }
    if (n < 0)
        return 0;
    // The descriptors of a message cut short stay in `files`: the caller has to close them despite
    // the -1.
    return (message.msg_flags & MSG_TRUNC) ? -1 : qint64(n);
}

bool HelperChannel::send(std::initializer_list<QByteArrayView> parts, platform::NativeHandle file)
{
    const int files[] = {file};
    return sendWithDescriptors(*this, parts, std::span<const int>(files, file >= 0 ? 1 : 0));
}

qint64 HelperChannel::receive(char *into, qint64 capacity, platform::NativeHandle *file)
{
    int received[1] = {-1};
    const qint64 n = receiveWithDescriptors(*this, into, capacity, received);
    if (file)
        *file = received[0];
    else
        platform::closeNativeHandle(received[0]);
    return n;
}

ChannelWakeup::ChannelWakeup()
{
    // Non-blocking at both ends: wake() must not wait on a full pipe, and the draining loop in
    // waitForMessages() ends when a read finds the pipe empty.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        platform::raiseSystemError(QStringLiteral("Cannot start the decoders"), QByteArray(), errno);
    waitOn_ = ends[0];
    wakeBy_ = ends[1];
}

ChannelWakeup::~ChannelWakeup()
{
    ::close(waitOn_);
    ::close(wakeBy_);
}

void ChannelWakeup::wake()
{
    const char byte = 0;
    // A full pipe is awake already.
    [[maybe_unused]] const ssize_t n = ::write(wakeBy_, &byte, 1);
}

std::vector<ChannelState> waitForMessages(std::span<HelperChannel *const> channels, qint64 timeoutMs,
                                          ChannelWakeup &wakeup)
{
    // The wake-up pipe takes entry 0, so channel i is polled at entry i + 1; the states are
    // returned in the order of `channels`.
    std::vector<pollfd> fds{{wakeup.waitOn_, POLLIN, 0}};
    for (HelperChannel *channel : channels)
        fds.push_back({channel->state().socket, POLLIN, 0});
    const int ready =
        ::poll(fds.data(), nfds_t(fds.size()), timeoutMs < 0 ? -1 : int(std::min<qint64>(timeoutMs, INT_MAX)));
    // A wait interrupted by a signal is no error: it reports every channel as Quiet, as a timeout
    // does.
    if (ready < 0 && errno != EINTR)
        platform::raiseSystemError(QStringLiteral("Cannot wait for the decoders"), QByteArray(), errno);
    // Drained only when it holds something: otherwise the read would be a
    // call for nothing after every message.
    char drained[64];
    if (ready > 0 && (fds[0].revents & POLLIN))
        while (::read(wakeup.waitOn_, drained, sizeof drained) > 0) {
        }
    std::vector<ChannelState> states;
    // POLLIN is tested before POLLHUP so that messages sent before the other end closed are still
    // read; once they are, receive() returns 0.
    for (const pollfd &fd : std::span(fds).subspan(1))
        states.push_back(ready <= 0                                      ? ChannelState::Quiet
                         : (fd.revents & POLLIN)                         ? ChannelState::Readable
                         : (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) ? ChannelState::Closed
                                                                         : ChannelState::Quiet);
    return states;
}

} // namespace sandbox
