#include "sandbox/decoder_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace platform::decoder_protocol {

namespace {

ssize_t sendMessage(int socket, msghdr &message)
{
    ssize_t n;
    do
        n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

bool sendRequest(int socket, const Request &request, int fd)
{
    iovec io{const_cast<Request *>(&request), sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendMessage(socket, message) == ssize_t(sizeof request);
}

bool receiveRequest(int socket, Request &request, int &fd)
{
    iovec io{&request, sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    fd = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    const qint64 pixels = qint64(request.frameWidth) * request.frameHeight;
    return n == ssize_t(sizeof request) && request.magic == kRequestMagic && fd >= 0 && request.frameWidth > 0 &&
           request.frameHeight > 0 && pixels <= kMaxFramePixels;
}

bool sendReply(int socket, Reply reply, QByteArrayView text, const QImage &frame)
{
    text = text.first(std::min<qsizetype>(text.size(), kMaxTextBytes));
    reply.textBytes = std::uint32_t(text.size());
    const bool pixels = reply.decodeCode == kOk && !frame.isNull();
    iovec io[3] = {{&reply, sizeof reply},
                   {const_cast<char *>(text.data()), size_t(text.size())},
                   {const_cast<uchar *>(frame.constBits()), pixels ? size_t(frame.sizeInBytes()) : 0}};
    msghdr message{};
    message.msg_iov = io;
    message.msg_iovlen = 3;
    return sendMessage(socket, message) >= 0;
}

ReplyStatus receiveReply(int socket, std::uint32_t job, Received &received)
{
    QByteArray message(qsizetype(sizeof(Reply) + kMaxTextBytes + kMaxFramePixels * 4), Qt::Uninitialized);
    ssize_t n;
    do
        n = ::recv(socket, message.data(), size_t(message.size()), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return ReplyStatus::Closed;
    Reply reply{};
    if (n < ssize_t(sizeof reply))
        return ReplyStatus::Malformed;
    std::memcpy(&reply, message.constData(), sizeof reply);
    const qint64 frameBytes = qint64(reply.frameWidth) * reply.frameHeight * 4;
    const bool whole = reply.magic == kReplyMagic && reply.job == job && reply.textBytes <= kMaxTextBytes &&
                       reply.frameWidth >= 0 && reply.frameHeight >= 0 &&
                       qint64(reply.frameWidth) * reply.frameHeight <= kMaxFramePixels &&
                       n == ssize_t(sizeof reply + reply.textBytes + (reply.decodeCode == kOk ? frameBytes : 0));
    if (!whole)
        return ReplyStatus::Malformed;
    received.reply = reply;
    received.text = QString::fromUtf8(message.constData() + sizeof reply, reply.textBytes);
    received.frame = QImage();
    if (reply.decodeCode == kOk) {
        QImage frame(reply.frameWidth, reply.frameHeight, QImage::Format_ARGB32_Premultiplied);
        std::memcpy(frame.bits(), message.constData() + sizeof reply + reply.textBytes, size_t(frameBytes));
        received.frame = std::move(frame);
    }
    return ReplyStatus::Whole;
}

} // namespace platform::decoder_protocol
