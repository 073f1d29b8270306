#ifndef PELORIN_SANDBOX_DECODER_PROTOCOL_P_H
#define PELORIN_SANDBOX_DECODER_PROTOCOL_P_H

// What the window's process and a decoder helper say to each other over
// their socket pair (SOCK_SEQPACKET, one message per request or reply).

#include <cstdint>

namespace platform::decoder_protocol {

inline constexpr std::uint32_t kRequestMagic = 0x50524551; // "PREQ"
inline constexpr std::uint32_t kReplyMagic = 0x50524550;   // "PREP"

// The helper's descriptor for its end of the socket pair.
inline constexpr int kSocketFd = 3;
// Set in a helper's environment: the program runs as a decoder helper.
inline constexpr const char *kRoleVariable = "PELORIN_ROLE";
inline constexpr const char *kRoleDecoder = "decoder";

// A frame must fit one message within the default socket buffer (208 KiB
// on Linux): 200 × 200 pixels of 4 bytes and the header fit.
inline constexpr int kMaxFramePixels = 200 * 200;
inline constexpr int kMaxTextBytes = 512;

// Sent with the picture file's open descriptor attached (SCM_RIGHTS).
struct Request {
    std::uint32_t magic;
    std::uint32_t job;
    std::int32_t frameWidth; // the size to decode and scale to, pixels
    std::int32_t frameHeight;
};

// A code of -1 means success; anything else is a platform::ErrorCode.
inline constexpr std::int32_t kOk = -1;
// The decode code of the first of a request's two replies: the picture is
// measured (or its probe failed, which ends the request with that reply)
// and the decode goes on.
inline constexpr std::int32_t kPending = -2;

// A request is answered once the picture is measured (decodeCode kPending,
// unless the probe failed) and again when it is decoded. Each reply is
// followed by `textBytes` of UTF-8 (why it failed), then, when decodeCode
// is kOk, frameWidth × frameHeight pixels of 4 bytes (premultiplied ARGB,
// the machine's byte order).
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

} // namespace platform::decoder_protocol

#endif
