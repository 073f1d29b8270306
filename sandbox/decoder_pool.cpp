#include "sandbox/decoder_pool.h"

#include "sandbox/decoder_protocol.h"
#include "platform/error.h"
#include "platform/picture_file.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace platform {

namespace {

namespace proto = decoder_protocol;

qint64 nowMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

} // namespace

DecoderPool::DecoderPool(DecoderPoolSettings settings) : settings_(std::move(settings))
{
    protectFromHelpers();
    helpers_.resize(size_t(helperCount()));
}

DecoderPool::~DecoderPool()
{
    // The program is ending (its window closed): a helper that is still
    // working, or stuck, has nothing to give any more and is not waited for.
    for (Helper &helper : helpers_)
        stopHelper(helper, true);
}

int DecoderPool::helperCount() const
{
    const int wanted = settings_.helpers > 0 ? settings_.helpers : QThread::idealThreadCount();
    return std::clamp(wanted, 1, kMaxHelpers);
}

void DecoderPool::startHelper(Helper &helper)
{
    helper = Helper();
    helper.process = HelperProcess::start(settings_.helperProgram);
    ++stats_.helpersStarted;
}

std::optional<QString> DecoderPool::stopHelper(Helper &helper, bool kill)
{
    if (!helper.process.running())
        return std::nullopt;
    stats_.peakHelperKiB = std::max(stats_.peakHelperKiB, helper.process.peakMemoryKiB());
    const std::optional<QString> cause = helper.process.stop(kill);
    helper = Helper();
    return cause;
}

DecoderPool::Statistics DecoderPool::stopHelpers()
{
    for (Helper &helper : helpers_)
        stopHelper(helper, false);
    return stats_;
}

DecoderPool::Job *DecoderPool::jobById(std::uint32_t id)
{
    for (Job &job : jobs_)
        if (job.id == id)
            return &job;
    return nullptr;
}

void DecoderPool::expect(std::shared_ptr<const Folder> folder, const std::vector<NativeName> &names, QSize frameSize)
{
    // What a helper still works on for an earlier list is dropped when it
    // comes back: its job is gone.
    jobs_.clear();
    folder_ = std::move(folder);
    order_ = names;
    next_ = 0;
    cursor_ = 0;
    dropped_ = 0;
    frameSize_ = frameSize;
    fill();
}

void DecoderPool::submit(Job &job, QSize frameSize)
{
    try {
        job.file = openPictureIn(folder_.get(), job.path);
    } catch (const Error &e) {
        job.probeFailure = job.decodeFailure = Failure{e.code(), e.text()};
        job.done = true;
        return;
    }
    for (Helper &helper : helpers_) {
        if (helper.job)
            continue;
        if (!helper.process.running())
            startHelper(helper);
        const proto::Request request{proto::kRequestMagic, job.id, frameSize.width(), frameSize.height()};
        if (!proto::sendRequest(helper.process.channel(), request, job.file.handle())) {
            lose(helper, QStringLiteral("the decoder could not be reached"));
            continue;
        }
        helper.job = job.id;
        ++stats_.picturesSent;
        helper.startedMs = nowMs();
        helper.deadlineMs = helper.startedMs + settings_.deadlineMs;
        return;
    }
    job.probeFailure = job.decodeFailure = Failure{ErrorCode::Io, QStringLiteral("no decoder is free")};
    job.done = true;
}

void DecoderPool::fill()
{
    const qsizetype ahead = settings_.readAhead > 0 ? settings_.readAhead : 2 * helperCount();
    while (next_ < qsizetype(order_.size()) && next_ <= cursor_ + ahead &&
           std::any_of(helpers_.begin(), helpers_.end(), [](const Helper &h) { return !h.job; })) {
        const NativeName &path = order_[size_t(next_++)];
        if (jobs_.contains(path))
            continue;
        Job &job = jobs_[path];
        job.path = path;
        job.id = nextId_++;
        submit(job, frameSize_);
    }
}

DecoderPool::Job &DecoderPool::waitFor(const NativeName &path)
{
    const auto at = std::find(order_.begin() + cursor_, order_.end(), path);
    if (at != order_.end())
        cursor_ = qsizetype(at - order_.begin());
    // The entries before this one are done with, loaded or skipped: their
    // frames go, so memory stays flat however long the list.
    for (; dropped_ < cursor_; ++dropped_)
        jobs_.remove(order_[size_t(dropped_)]);
    fill();
    if (!jobs_.contains(path)) {
        // Not announced, or beyond the window: ask for it now, first.
        Job &job = jobs_[path];
        job.path = path;
        job.id = nextId_++;
        while (std::all_of(helpers_.begin(), helpers_.end(), [](const Helper &h) { return bool(h.job); }))
            pump(settings_.deadlineMs);
        submit(job, frameSize_.isEmpty() ? kDefaultFrame : frameSize_);
    }
    while (!jobs_[path].done)
        pump(settings_.deadlineMs);
    return jobs_[path];
}

void DecoderPool::pump(int timeoutMs)
{
    std::vector<HelperChannel *> channels;
    std::vector<Helper *> busy;
    qint64 soonest = timeoutMs;
    for (Helper &helper : helpers_)
        if (helper.job) {
            channels.push_back(&helper.process.channel());
            busy.push_back(&helper);
            soonest = std::min(soonest, helper.deadlineMs - nowMs());
        }
    if (channels.empty())
        return;
    const std::vector<ChannelState> states = waitForMessages(channels, soonest);
    for (size_t i = 0; i < states.size(); ++i) {
        if (states[i] == ChannelState::Readable)
            receive(*busy[i]);
        else if (states[i] == ChannelState::Closed)
            lose(*busy[i], QStringLiteral("the decoder stopped while reading the picture"));
        else if (nowMs() >= busy[i]->deadlineMs)
            lose(*busy[i], QStringLiteral("the picture took longer than %1 s to decode")
                               .arg(double(busy[i]->deadlineMs - busy[i]->startedMs) / 1000.0, 0, 'f', 1));
    }
    fill();
}

void DecoderPool::receive(Helper &helper)
{
    const std::uint32_t id = *helper.job;
    proto::Received received;
    switch (proto::receiveReply(helper.process.channel(), id, received)) {
    case proto::ReplyStatus::Whole:
        break;
    case proto::ReplyStatus::Closed:
        lose(helper, QStringLiteral("the decoder stopped while reading the picture"));
        return;
    case proto::ReplyStatus::Malformed:
        lose(helper, QStringLiteral("the decoder gave an answer that makes no sense"));
        return;
    }
    const proto::Reply &reply = received.reply;
    const bool measured = reply.decodeCode == proto::kPending;
    if (measured) {
        // The picture's size says how long decoding it may take.
        const qint64 pixels = qint64(std::max(reply.width, 0)) * std::max(reply.height, 0);
        helper.deadlineMs = helper.startedMs + settings_.deadlineMs + pixels * kMillisecondsPerMegapixel / 1000000;
    } else {
        helper.job.reset();
    }
    Job *job = jobById(id);
    if (!job)
        return; // asked for by an earlier list
    const auto failure = [&received](std::int32_t code) -> std::optional<Failure> {
        if (code == proto::kOk)
            return std::nullopt;
        if (code < 0 || code > int(ErrorCode::Limit))
            return Failure{ErrorCode::NotAPicture, received.text};
        return Failure{ErrorCode(code), received.text};
    };
    job->probeFailure = failure(reply.probeCode);
    job->size = QSize(reply.width, reply.height);
    if (measured)
        return;
    job->decodeFailure = failure(reply.decodeCode);
    if (!job->decodeFailure)
        job->frame = std::move(received.frame);
    job->done = true;
}

void DecoderPool::lose(Helper &helper, const QString &why)
{
    const std::optional<std::uint32_t> id = helper.job;
    const std::optional<QString> cause = stopHelper(helper, true);
    ++stats_.helpersLost;
    // A helper that died of a fault of its own (not our kill) says which.
    QString text = why;
    if (cause && !cause->isEmpty())
        text += QStringLiteral(" (%1)").arg(*cause);
    if (Job *job = id ? jobById(*id) : nullptr) {
        job->probeFailure = job->decodeFailure = Failure{ErrorCode::NotAPicture, text};
        job->done = true;
    }
}

QSize DecoderPool::measure(const NativeName &name)
{
    const Job &job = waitFor(name);
    if (job.probeFailure)
        throw Error(job.probeFailure->code, job.probeFailure->text);
    return job.size;
}

LoadedPicture DecoderPool::load(const NativeName &name)
{
    const Job job = waitFor(name);
    jobs_.remove(name);
    fill();
    if (job.decodeFailure)
        throw Error(job.decodeFailure->code, job.decodeFailure->text);
    return {{job.size, job.frame}, job.file};
}

} // namespace platform
