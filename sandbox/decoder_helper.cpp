#include "sandbox/decoder_helper.h"

#include "codecs/byte_source.h"
#include "sandbox/decoder_protocol.h"
#include "codecs/decoders.h"
#include "platform/error.h"
#include "sandbox/helper_lockdown_p.h"
#include "sandbox/helper_serve_p.h"

#include <QByteArray>
#include <QImage>

#include <functional>
#include <new>

namespace sandbox {

namespace {

namespace proto = decoder_protocol;

// What the program running this helper has each picture go through first
// (see runDecoderHelper()); none in the program itself.
DecodeHook decodeHook = nullptr;

void runHook(codecs::ByteSource &source)
{
    if (decodeHook)
        decodeHook(source.bytesAt(0, kHookBytes));
}

struct Outcome {
    proto::Reply reply{};
    QByteArray text;
    QImage frame;
};

std::int32_t codeOf(const platform::Error &e)
{
    return std::int32_t(e.code());
}

Outcome failed(const platform::Error &e)
{
    Outcome out;
    out.reply = {proto::kReplyMagic, 0, codeOf(e), 0, 0, codeOf(e), 0, 0, 0};
    out.text = e.text().toUtf8();
    return out;
}

const char kOutOfMemory[] = "the decoder ran out of memory";

Outcome outOfMemory()
{
    return failed(platform::Error(platform::ErrorCode::Limit, QString::fromLatin1(kOutOfMemory)));
}

// Probes and decodes one picture into its frame, on this one thread;
// records what failed instead of raising. `measured`, when given, hears
// the picture's size between the two.
Outcome decodeSource(codecs::ByteSource &source, QSize frameSize, const std::function<void(QSize)> &measured = {})
{
    Outcome out;
    out.reply = {proto::kReplyMagic, 0, proto::kOk, 0, 0, proto::kOk, 0, 0, 0};
    try {
        runHook(source);
        const QSize size = codecs::probePicture(source);
        out.reply.width = size.width();
        out.reply.height = size.height();
    } catch (const platform::Error &e) {
        return failed(e);
    } catch (const std::bad_alloc &) {
        return outOfMemory();
    }
    if (measured)
        measured(QSize(out.reply.width, out.reply.height));
    try {
        QImage frame = codecs::decodePicture(source, frameSize).image;
        if (frame.size() != frameSize)
            throw platform::Error(platform::ErrorCode::NotAPicture,
                                  QStringLiteral("The picture was not decoded to its frame"));
        // Format_RGB32 holds the same bytes, every alpha 255 already: it is
        // taken as it is, not copied.
        if (frame.format() == QImage::Format_RGB32)
            frame.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
        out.frame = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        out.reply.frameWidth = frameSize.width();
        out.reply.frameHeight = frameSize.height();
    } catch (const platform::Error &e) {
        out.reply.decodeCode = codeOf(e);
        out.text = e.text().toUtf8();
    } catch (const std::bad_alloc &) {
        out.reply.decodeCode = std::int32_t(platform::ErrorCode::Limit);
        out.text = kOutOfMemory;
    }
    return out;
}

bool send(HelperChannel &channel, const Outcome &out)
{
    return proto::sendReply(channel, out.reply, out.text, out.frame);
}

// Reads the picture straight from its open file, never whole; tells the
// window's process the size of a large picture as soon as it is known,
// which sets how long the decode may take.
Outcome decode(const proto::Request &request, platform::NativeHandle file, HelperChannel &channel)
{
    Outcome out;
    try {
        codecs::FileByteSource source(file);
        out = decodeSource(source, QSize(request.frameWidth, request.frameHeight), [&](QSize size) {
            if (qint64(size.width()) * size.height() < proto::kMeasuredReplyPixels)
                return;
            Outcome pending;
            pending.reply = {
                proto::kReplyMagic, request.job, proto::kOk, size.width(), size.height(), proto::kPending, 0, 0, 0};
            send(channel, pending);
        });
    } catch (const platform::Error &e) {
        out = failed(e);
    } catch (const std::bad_alloc &) {
        out = outOfMemory();
    }
    out.reply.job = request.job;
    return out;
}

} // namespace

QImage decodeToFrame(QByteArrayView data, QSize frameSize)
{
    codecs::MemoryByteSource source(data);
    return decodeSource(source, frameSize).frame;
}

bool isDecoderHelper()
{
    return qgetenv(proto::kRoleVariable) == proto::kRoleDecoder;
}

bool answerRequest(const proto::Request &request, platform::NativeHandle file, HelperChannel &channel,
                   bool largerGrantExists)
{
    Outcome out = decode(request, file, channel);
    // Out of memory at a grant smaller than the largest: the pool may try
    // again with more, so the failure is not yet the picture's.
    const std::int32_t limit = std::int32_t(platform::ErrorCode::Limit);
    if (largerGrantExists && (out.reply.probeCode == limit || out.reply.decodeCode == limit)) {
        out.reply.probeCode = proto::kOk;
        out.reply.decodeCode = proto::kNeedsMemory;
        out.frame = QImage();
    }
    return send(channel, out);
}

int runDecoderHelper(DecodeHook hook)
{
    decodeHook = hook;
#ifndef _WIN32
    return runForkServer();
#else
    lockDownHelper();
    HelperChannel &channel = helperChannel();
    for (;;) {
        proto::Request request{};
        platform::NativeHandle file = platform::kNoHandle;
        const bool understood = proto::receiveRequest(channel, request, file);
        if (!understood) {
            platform::closeNativeHandle(file);
            return 0; // the window's process is gone, or said something we do not understand
        }
        Outcome out = decode(request, file, channel);
        platform::closeNativeHandle(file);
        if (!send(channel, out))
            return 0;
    }
#endif
}

} // namespace sandbox
