/*
 * Turns requests, replies and events into single channel messages and back, each a fixed struct
 * copied as raw bytes, with any text and pixels behind it. Senders set the text length themselves.
 * Receivers accept a message only if its magic number matches and its length is exactly what its
 * header implies, so both ends must share the same struct layout and limits.
 */
#include "sandbox/decoder_protocol.h"

#include <algorithm>
#include <cstring>

namespace sandbox::decoder_protocol {

bool sendRequest(HelperChannel &channel, const Request &request, platform::NativeHandle file)
{
    return channel.send({QByteArrayView(reinterpret_cast<const char *>(&request), sizeof request)}, file);
}

bool receiveRequest(HelperChannel &channel, Request &request, platform::NativeHandle &file)
{
    const qint64 n = channel.receive(reinterpret_cast<char *>(&request), sizeof request, &file);
    const qint64 pixels = qint64(request.frameWidth) * request.frameHeight;
    return n == qint64(sizeof request) && request.magic == kRequestMagic && file != platform::kNoHandle &&
           request.frameWidth > 0 && request.frameHeight > 0 && pixels <= kMaxFramePixels;
}

bool sendReply(HelperChannel &channel, Reply reply, QByteArrayView text, const QImage &frame)
{
    // The receiver refuses a reply whose text exceeds this limit, so the cut must come before
    // textBytes is set.
    text = text.first(std::min<qsizetype>(text.size(), kMaxTextBytes));
    reply.textBytes = std::uint32_t(text.size());
    const bool pixels = reply.decodeCode == kOk && !frame.isNull();
    const QByteArrayView head(reinterpret_cast<const char *>(&reply), sizeof reply);
    const QByteArrayView body(reinterpret_cast<const char *>(frame.constBits()), pixels ? frame.sizeInBytes() : 0);
    return channel.send({head, text, body}, platform::kNoHandle);
}

ReplyStatus receiveReply(HelperChannel &channel, std::uint32_t job, Received &received)
{
    QByteArray message(qsizetype(sizeof(Reply) + kMaxTextBytes + kMaxFramePixels * 4), Qt::Uninitialized);
    const qint64 n = channel.receive(message.data(), message.size());
    // Only a length of exactly 0 counts as closed; a negative one falls through to Malformed
    // below.
    if (n == 0)
        return ReplyStatus::Closed;
    Reply reply{};
    if (n < qint64(sizeof reply))
        return ReplyStatus::Malformed;
    std::memcpy(&reply, message.constData(), sizeof reply);
    // Widened before multiplying, since the product of two 32-bit sizes from the other process
    // could overflow an int.
    const qint64 frameBytes = qint64(reply.frameWidth) * reply.frameHeight * 4;
    // Both signs are checked because -200 × -200 would pass the pixel limit. A kOk reply of 98 ×
    // 98 without text must be 36 + 38416 = 38452 bytes long; with any other code the frame size
    // adds nothing.
    const bool whole = reply.magic == kReplyMagic && reply.job == job && reply.textBytes <= kMaxTextBytes &&
                       reply.frameWidth >= 0 && reply.frameHeight >= 0 &&
                       qint64(reply.frameWidth) * reply.frameHeight <= kMaxFramePixels &&
                       n == qint64(sizeof reply + reply.textBytes + (reply.decodeCode == kOk ? frameBytes : 0));
    if (!whole)
        return ReplyStatus::Malformed;
    // `received` is written only from here on, so it keeps its old contents unless the result is
    // Whole.
    received.reply = reply;
    received.text = QString::fromUtf8(message.constData() + sizeof reply, reply.textBytes);
    received.frame = QImage();
    if (reply.decodeCode == kOk) {
        QImage frame(reply.frameWidth, reply.frameHeight, QImage::Format_ARGB32_Premultiplied);
        // One copy is enough: rows of 4-byte pixels need no padding to QImage's 32-bit alignment.
        std::memcpy(frame.bits(), message.constData() + sizeof reply + reply.textBytes, size_t(frameBytes));
        received.frame = std::move(frame);
    }
    return ReplyStatus::Whole;
}

#ifndef _WIN32
bool sendEvent(HelperChannel &channel, const Event &event, QByteArrayView text)
{
    Event e = event;
    text = text.first(std::min<qsizetype>(text.size(), kMaxTextBytes));
    e.textBytes = std::uint32_t(text.size());
    return channel.send({QByteArrayView(reinterpret_cast<const char *>(&e), sizeof e), text}, platform::kNoHandle);
}

bool receiveEvent(HelperChannel &channel, Event &event, QString &text)
{
    char message[sizeof(Event) + kMaxTextBytes];
    const qint64 n = channel.receive(message, sizeof message);
    if (n < qint64(sizeof event))
        return false;
    std::memcpy(&event, message, sizeof event);
    // By now `event` is already overwritten, so its fields mean something only when this returns
    // true; `text` is still untouched.
    if (event.magic != kEventMagic || event.textBytes > kMaxTextBytes || n != qint64(sizeof event + event.textBytes))
        return false;
    text = QString::fromUtf8(message + sizeof event, event.textBytes);
    return true;
}
#endif

} // namespace sandbox::decoder_protocol
