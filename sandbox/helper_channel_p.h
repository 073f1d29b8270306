#ifndef PELORIN_SANDBOX_HELPER_CHANNEL_P_H
#define PELORIN_SANDBOX_HELPER_CHANNEL_P_H

// The channel between the window's process and one decoder helper, which
// carries whole messages and, with a request, the picture's open file:
// on Linux a SOCK_SEQPACKET socket (the file rides as SCM_RIGHTS), on
// Windows a message-mode named pipe (the file is duplicated into the
// helper and its value rides in the message). decoder_protocol.cpp says
// what the messages hold; these calls only carry them, one OS each
// (helper_channel_posix.cpp, helper_channel_win.cpp).

#include "platform/native.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace sandbox {

// The largest message a channel carries: a reply and its frame
// (decoder_protocol.h), rounded up.
inline constexpr qint64 kMaxMessageBytes = qint64(256) << 10;

// One end of a channel. The window's end owns what it holds and closes it
// when it goes; the helper's end (helperChannel()) lives as long as the
// helper.
class HelperChannel {
public:
    struct State; // per OS
    HelperChannel();
    explicit HelperChannel(std::unique_ptr<State> state);
    HelperChannel(HelperChannel &&) noexcept;
    HelperChannel &operator=(HelperChannel &&) noexcept;
    ~HelperChannel();

    bool isOpen() const { return bool(state_); }
    State &state() { return *state_; }

    // Sends the parts as one message; with `file` (not kNoHandle) the
    // other end receives its own handle of that open file, read-only.
    // Returns false when the other end is gone.
    bool send(std::initializer_list<QByteArrayView> parts, platform::NativeHandle file);

    // Receives one message into `into` (at most `capacity` bytes) and
    // returns its length; 0 when the other end closed or the channel
    // failed, -1 when the message was larger than `capacity`. `file`, when
    // given, receives the file sent with it (kNoHandle when none; the
    // caller closes it with closeNativeHandle()), which cannot leak into
    // a program started later.
    qint64 receive(char *into, qint64 capacity, platform::NativeHandle *file = nullptr);

    // Closes this end: the other end's next receive() sees it closed.
    void close();

private:
    std::unique_ptr<State> state_;
};

#ifdef _WIN32
// The window's end: the server end of a message-mode pipe opened for
// overlapped reading, which it takes, and the helper at the other end, to
// which sent files are duplicated; that process handle stays the caller's
// and must outlive the channel.
HelperChannel pipeChannel(void *pipe, void *helperProcess);
#else
// The window's end: a SOCK_SEQPACKET socket, which it takes.
HelperChannel socketChannel(int socket);
// Where a helper finds its end of the socket pair.
inline constexpr int kHelperSocketFd = 3;
// An end of a socket that stays open when the channel goes (a picture's
// process's reply socket, which lives as long as that process).
HelperChannel borrowedSocketChannel(int socket);
// send() and receive() with up to two descriptors, in order: sent ones
// stay the caller's; received ones (close-on-exec) are the caller's, -1
// where fewer came. A message that came with more than `files` holds is
// refused: its descriptors are closed and -1 is returned.
bool sendWithDescriptors(HelperChannel &channel, std::initializer_list<QByteArrayView> parts,
                         std::span<const int> files);
qint64 receiveWithDescriptors(HelperChannel &channel, char *into, qint64 capacity, std::span<int> files);
#endif

// The helper's own end, which the pool handed it when it started it (on
// Linux descriptor 3, on Windows its standard input).
HelperChannel &helperChannel();

enum class ChannelState {
    Quiet,    // nothing yet
    Readable, // a message waits (a receive() does not block)
    Closed,   // the other end is gone
};

// What another thread uses to end a waitForMessages() early: the pool's
// own thread waits on its helpers and on this, and the window's thread
// wakes it when it asks for a picture. A wake-up made while nobody waits
// ends the next wait at once; several count as one.
class ChannelWakeup {
public:
    // Raises Error (Io) when the system has nothing to make one of.
    ChannelWakeup();
    ~ChannelWakeup();
    ChannelWakeup(const ChannelWakeup &) = delete;
    ChannelWakeup &operator=(const ChannelWakeup &) = delete;

    // From any thread; never blocks.
    void wake();

private:
    friend std::vector<ChannelState> waitForMessages(std::span<HelperChannel *const>, qint64, ChannelWakeup &);
    // A pipe's two ends on Linux; an auto-reset event (twice) on Windows.
    platform::NativeHandle waitOn_ = platform::kNoHandle;
    platform::NativeHandle wakeBy_ = platform::kNoHandle;
};

// Waits until at least one of `channels` (window's ends) has a message or
// was closed, `wakeup` was woken, or `timeoutMs` passed (a negative one
// never passes), and says which channels have what. Raises Error (Io)
// when the system cannot wait.
std::vector<ChannelState> waitForMessages(std::span<HelperChannel *const> channels, qint64 timeoutMs,
                                          ChannelWakeup &wakeup);

} // namespace sandbox

#endif
