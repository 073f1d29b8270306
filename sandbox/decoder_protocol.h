#ifndef PELORIN_SANDBOX_DECODER_PROTOCOL_H
#define PELORIN_SANDBOX_DECODER_PROTOCOL_H

// What the window's process and a decoder helper say to each other over
// their channel (helper_channel_p.h), one message per request or reply.

#include "sandbox/helper_channel_p.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QString>

#include <cstdint>

namespace sandbox::decoder_protocol {

inline constexpr std::uint32_t kRequestMagic = 0x50524551; // "PREQ"
inline constexpr std::uint32_t kReplyMagic = 0x50524550;   // "PREP"

// Set in a helper's environment: the program runs as a decoder helper.
inline constexpr const char *kRoleVariable = "PELORIN_ROLE";
inline constexpr const char *kRoleDecoder = "decoder";
// Set in a Linux helper's environment: the process id of the window's
// process, which the helper compares with its parent's to leave when the
// window went before it could ask to die with it.
inline constexpr const char *kWindowVariable = "PELORIN_WINDOW";
// Set in a Windows helper's environment: the value of the inherited event
// it sets once it has started (helper_process_win.cpp).
inline constexpr const char *kStartedVariable = "PELORIN_STARTED";

// A frame must fit one message within the channel's buffer (on Linux the
// default socket buffer, 208 KiB): 200 × 200 pixels of 4 bytes and the
// header fit.
inline constexpr int kMaxFramePixels = 200 * 200;
inline constexpr int kMaxTextBytes = 512;

// Sent with the picture file's open file attached.
struct Request {
    std::uint32_t magic;
    std::uint32_t job;
    std::int32_t frameWidth; // the size to decode and scale to, pixels
    std::int32_t frameHeight;
    // The address space the picture's decode may take beyond what its
    // process starts with, in MiB (Linux; a Windows helper has its job's
    // bound).
    std::uint32_t grantMiB;
};

// The address space a picture's decode is granted at first (Linux), and
// the most any gets, in MiB. A frame's sums take at most 64 MiB and a
// photograph of 12000 × 9000 pixels about 17 MiB in all; the one large
// need is a progressive JPEG's coefficients, held whole (up to 512 MiB,
// jpeg_decoder.cpp), which the largest grant covers with the rest.
inline constexpr std::uint32_t kFirstGrantMiB = 128;
inline constexpr std::uint32_t kLargestGrantMiB = 1024;

// A code of -1 means success; anything else is a platform::ErrorCode.
inline constexpr std::int32_t kOk = -1;
// The decode code of a reply that says only the picture's size: it is
// measured and the decode goes on.
inline constexpr std::int32_t kPending = -2;
// The decode code of a reply that says the picture's process could not
// be locked down (the text says which step failed): it decoded nothing,
// and no other will do better.
inline constexpr std::int32_t kLockedOut = -3;
// The decode code of a reply that says the picture ran out of the memory
// it was granted: it may decode with the largest grant.
inline constexpr std::int32_t kNeedsMemory = -4;

// The fewest pixels a picture has for the helper to say its size before
// it decodes it: below this, the time that would add to its deadline
// (decoder_pool.h) is under 0.1 s, not worth a message of its own.
inline constexpr std::int64_t kMeasuredReplyPixels = std::int64_t(1) << 21;

// A request is answered when the picture is decoded or has failed; one of
// at least kMeasuredReplyPixels is answered first once it is measured too
// (decodeCode kPending). Each reply is followed by `textBytes` of UTF-8
// (why it failed), then, when decodeCode is kOk, frameWidth × frameHeight
// pixels of 4 bytes (premultiplied ARGB, the machine's byte order).
struct Reply {
    std::uint32_t magic;
    std::uint32_t job;
    std::int32_t probeCode;
    std::int32_t width; // the picture's own size, when probeCode is kOk
    std::int32_t height;
    std::int32_t decodeCode;
    std::int32_t frameWidth;
    std::int32_t frameHeight;
    std::uint32_t textBytes;
};

// A reply and its largest frame fit one message of the channel.
static_assert(sizeof(Reply) + kMaxTextBytes + qint64(kMaxFramePixels) * 4 <= kMaxMessageBytes);

// Sends `request` with the open file `file` attached. Returns false when
// the other end is gone.
bool sendRequest(HelperChannel &channel, const Request &request, platform::NativeHandle file);

// Receives one request and the file attached to it (the caller closes it
// with closeNativeHandle()). Returns false when the other end closed, or
// sent anything but a whole, well-formed request with a file.
bool receiveRequest(HelperChannel &channel, Request &request, platform::NativeHandle &file);

// Sends `reply` with `text` (cut to kMaxTextBytes) and, when its decode
// code is kOk, the pixels of `frame`, which must be of its frame size.
// Returns false when the other end is gone.
bool sendReply(HelperChannel &channel, Reply reply, QByteArrayView text, const QImage &frame);

// One reply as received: the reply, its text, and its frame when its
// decode code is kOk.
struct Received {
    Reply reply{};
    QString text;
    QImage frame;
};

enum class ReplyStatus {
    Whole,     // a well-formed reply to `job`
    Closed,    // the helper is gone
    Malformed, // it said something that makes no sense
};

// Receives one reply to request `job`.
ReplyStatus receiveReply(HelperChannel &channel, std::uint32_t job, Received &received);

#ifndef _WIN32
inline constexpr std::uint32_t kEventMagic = 0x50455654; // "PEVT"

// What a Linux helper says on its own channel, which is not a picture's:
// how the process of a picture ended, once the helper has reaped it, or
// that the helper could not lock itself down (then it exits).
struct Event {
    enum Kind : std::uint32_t { Ended = 1, Refused = 2 };
    std::uint32_t magic;
    Kind kind;
    std::uint32_t job;
    std::int32_t waitStatus; // as waitpid() gives it
    std::int32_t forkError;  // errno of a fork that failed, else 0
    std::uint32_t stopped;   // 1: it was stopped from outside and killed for it
    std::int64_t peakKiB;    // its largest resident size
    std::uint32_t textBytes; // followed by this much UTF-8 (why it refused)
};

bool sendEvent(HelperChannel &channel, const Event &event, QByteArrayView text = {});
// Receives one event. Returns false when the helper is gone or said
// something that is no event.
bool receiveEvent(HelperChannel &channel, Event &event, QString &text);
#endif

} // namespace sandbox::decoder_protocol

#endif
