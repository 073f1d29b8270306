#include "sandbox/helper_channel_p.h"

#include "platform/error.h"

#include <QByteArray>

#include <windows.h>

#include <cstring>

// Every message on the pipe starts with the value of the file handle sent
// with it, as the receiving process holds it (INVALID_HANDLE_VALUE for
// none), 64 bits; the parts follow. The pipe is in message mode: one write
// is one message and a read takes one whole message, as SOCK_SEQPACKET.

namespace sandbox {

namespace {

constexpr qint64 kFileFieldBytes = 8;

// What a file handle sent to a helper may do: read at an offset and learn
// its size and identity; never write, delete or change its attributes.
constexpr DWORD kSentFileAccess = FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

enum class Read { Idle, Pending, Done, Closed, TooLarge };

} // namespace

struct HelperChannel::State {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE peer = nullptr;   // the helper a sent file is duplicated into; none on the helper's side
    bool overlapped = false; // the window's end: read without blocking, waited on with others
    OVERLAPPED io{};
    Read read = Read::Idle;
    DWORD got = 0;
    QByteArray buffer; // where a read lands: the largest message and its file field

    ~State()
    {
        if (read == Read::Pending) {
            // The system writes into `buffer` until the read is over.
            CancelIoEx(pipe, &io);
            DWORD ignored = 0;
            GetOverlappedResult(pipe, &io, &ignored, TRUE);
        }
        if (io.hEvent)
            CloseHandle(io.hEvent);
        if (peer) // the helper's own end is its standard input, which it keeps
            CloseHandle(pipe);
    }

    // Starts a read on the window's end, unless one is under way or done.
    void startRead()
    {
        if (read != Read::Idle)
            return;
        ResetEvent(io.hEvent);
        if (ReadFile(pipe, buffer.data(), DWORD(buffer.size()), &got, &io)) {
            read = Read::Done;
            return;
        }
        finish(GetLastError());
    }

    // Takes the outcome of the read under way; with `wait`, waits for it.
    void collect(bool wait)
    {
        if (read != Read::Pending)
            return;
        if (GetOverlappedResult(pipe, &io, &got, wait ? TRUE : FALSE))
            read = Read::Done;
        else
            finish(GetLastError());
    }

    void finish(DWORD error)
    {
        switch (error) {
        case ERROR_IO_PENDING:
        case ERROR_IO_INCOMPLETE:
            read = Read::Pending;
            break;
        case ERROR_MORE_DATA:
            read = Read::TooLarge;
            break;
        default: // ERROR_BROKEN_PIPE, ERROR_OPERATION_ABORTED, ...
            read = Read::Closed;
            break;
        }
    }
};

HelperChannel::HelperChannel() = default;
HelperChannel::HelperChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
HelperChannel::HelperChannel(HelperChannel &&) noexcept = default;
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

void HelperChannel::close()
{
    state_.reset();
}

HelperChannel pipeChannel(void *pipe, void *helperProcess)
{
    auto state = std::make_unique<HelperChannel::State>();
    state->pipe = pipe;
    state->peer = helperProcess;
    state->overlapped = true;
    state->io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->io.hEvent)
        platform::raiseSystemError(QStringLiteral("Cannot start a decoder"), platform::NativeName(), GetLastError());
    state->buffer.resize(kFileFieldBytes + kMaxMessageBytes);
    return HelperChannel(std::move(state));
}

HelperChannel &helperChannel()
{
    static HelperChannel channel = [] {
        auto state = std::make_unique<HelperChannel::State>();
        state->pipe = GetStdHandle(STD_INPUT_HANDLE);
        state->buffer.resize(kFileFieldBytes + kMaxMessageBytes);
        return HelperChannel(std::move(state));
    }();
    return channel;
}

bool HelperChannel::send(std::initializer_list<QByteArrayView> parts, platform::NativeHandle file)
{
    HANDLE remote = INVALID_HANDLE_VALUE;
    if (file != platform::kNoHandle) {
        // The helper gets a handle of its own, read-only, that no program
        // it might start inherits; nothing of ours needs to be inheritable.
        if (!state_->peer ||
            !DuplicateHandle(GetCurrentProcess(), file, state_->peer, &remote, kSentFileAccess, FALSE, 0))
            return false;
    }
    const quint64 field = quint64(reinterpret_cast<quintptr>(remote));
    QByteArray message(reinterpret_cast<const char *>(&field), kFileFieldBytes);
    for (QByteArrayView part : parts)
        message.append(part);
    DWORD written = 0;
    bool sent;
    if (state_->overlapped) {
        OVERLAPPED io{};
        io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        sent = io.hEvent &&
               (WriteFile(state_->pipe, message.constData(), DWORD(message.size()), &written, &io) ||
                (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(state_->pipe, &io, &written, TRUE)));
        if (io.hEvent)
            CloseHandle(io.hEvent);
    } else {
        sent = WriteFile(state_->pipe, message.constData(), DWORD(message.size()), &written, nullptr);
    }
    sent = sent && written == DWORD(message.size());
    if (!sent && remote != INVALID_HANDLE_VALUE) // not delivered: take it back out of the helper
        DuplicateHandle(state_->peer, remote, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
    return sent;
}

qint64 HelperChannel::receive(char *into, qint64 capacity, platform::NativeHandle *file)
{
    State &s = *state_;
    if (file)
        *file = platform::kNoHandle;
    if (s.overlapped) {
        s.startRead();
        s.collect(true);
    } else {
        s.got = 0;
        s.read = ReadFile(s.pipe, s.buffer.data(), DWORD(s.buffer.size()), &s.got, nullptr) ? Read::Done
                 : GetLastError() == ERROR_MORE_DATA                                        ? Read::TooLarge
                                                                                            : Read::Closed;
    }
    const Read outcome = s.read;
    if (outcome != Read::Closed) // a closed pipe stays closed
        s.read = Read::Idle;
    if (outcome == Read::Closed)
        return 0;
    if (outcome == Read::TooLarge || s.got < kFileFieldBytes) {
        // A message too large for its buffer is read on by the next read;
        // this end gives up on the other instead.
        s.read = Read::Closed;
        return -1;
    }
    // Files only go to helpers. On the window's end the field is never
    // taken for a handle: a helper could name one of ours with it.
    if (!s.peer) {
        quint64 field = 0;
        std::memcpy(&field, s.buffer.constData(), kFileFieldBytes);
        const HANDLE received = reinterpret_cast<HANDLE>(quintptr(field));
        if (file)
            *file = received;
        else
            platform::closeNativeHandle(received);
    }
    const qint64 length = qint64(s.got) - kFileFieldBytes;
    if (length > capacity)
        return -1;
    std::memcpy(into, s.buffer.constData() + kFileFieldBytes, size_t(length));
    return length;
}

ChannelWakeup::ChannelWakeup()
{
    // Auto-reset: the wait that sees it clears it.
    waitOn_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!waitOn_)
        platform::raiseSystemError(QStringLiteral("Cannot start the decoders"), platform::NativeName(), GetLastError());
    wakeBy_ = waitOn_;
}

ChannelWakeup::~ChannelWakeup()
{
    CloseHandle(waitOn_);
}

void ChannelWakeup::wake()
{
    SetEvent(wakeBy_);
}

std::vector<ChannelState> waitForMessages(std::span<HelperChannel *const> channels, qint64 timeoutMs,
                                          ChannelWakeup &wakeup)
{
    std::vector<HANDLE> events{wakeup.waitOn_};
    bool settled = false; // one already has a message or is closed
    for (HelperChannel *channel : channels) {
        HelperChannel::State &s = channel->state();
        s.startRead();
        if (s.read == Read::Pending)
            events.push_back(s.io.hEvent);
        else
            settled = true;
    }
    if (!settled) {
        const DWORD waited =
            WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE,
                                   timeoutMs < 0 ? INFINITE : DWORD(std::min<qint64>(timeoutMs, INFINITE - 1)));
        if (waited == WAIT_FAILED)
            platform::raiseSystemError(QStringLiteral("Cannot wait for the decoders"), platform::NativeName(),
                                       GetLastError());
    }
    std::vector<ChannelState> states;
    for (HelperChannel *channel : channels) {
        HelperChannel::State &s = channel->state();
        s.collect(false);
        states.push_back(s.read == Read::Pending  ? ChannelState::Quiet
                         : s.read == Read::Closed ? ChannelState::Closed
                                                  : ChannelState::Readable);
    }
    return states;
}

} // namespace sandbox
