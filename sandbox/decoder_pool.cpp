#include "sandbox/decoder_pool.h"

#include "sandbox/decoder_protocol.h"
#include "platform/error.h"
#include "platform/picture_file.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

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
    // The rest stays for the saver, which holds the files it replaces, and
    // for whatever else this process opens.
    maxOpenAhead_ = qsizetype(std::clamp<qint64>(filesThisProcessMayOpen() / 4, 1, 1 << 16));
    dispatcher_ = std::thread([this] { dispatch(); });
}

DecoderPool::~DecoderPool()
{
    // The program is ending (its window closed): a helper that is still
    // working, or stuck, has nothing to give any more and is not waited for.
    onDispatcher([this] {
        for (Helper &helper : helpers_)
            stopHelper(helper, true);
        stopping_ = true;
    });
    dispatcher_.join();
}

void DecoderPool::wake()
{
    wakeup_.wake();
}

void DecoderPool::settle(std::unique_lock<std::mutex> &lock)
{
    const std::uint64_t ticket = ++asked_;
    wake();
    answered_.wait(lock, [&] { return heard_ >= ticket; });
}

void DecoderPool::onDispatcher(std::function<void()> task)
{
    std::unique_lock lock(mutex_);
    task_ = std::move(task);
    settle(lock);
}

void DecoderPool::dispatch()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const std::uint64_t ticket = asked_;
        if (task_)
            std::exchange(task_, nullptr)();
        if (stopping_)
            break;
        fill();
        // The window's thread waits for what it asked to be acted on, or
        // for the picture it wants: other news would wake it for nothing.
        const bool answer = heard_ != ticket || awaitedIsDone();
        heard_ = ticket;
        if (answer)
            answered_.notify_all();
        try {
            pump(lock);
        } catch (const Error &e) {
            // Nothing more can be waited for: every picture still asked
            // for fails with this.
            broken_ = Failure{e.code(), e.text()};
        }
        answered_.notify_all();
    }
    heard_ = asked_;
    answered_.notify_all();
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

DecoderPool::Statistics DecoderPool::statistics() const
{
    const std::lock_guard lock(mutex_);
    return stats_;
}

DecoderPool::Statistics DecoderPool::stopHelpers()
{
    // On Linux a helper ends with the thread that started it (its
    // parent-death signal), so that thread stops them.
    onDispatcher([this] {
        for (Helper &helper : helpers_)
            stopHelper(helper, false);
    });
    return statistics();
}

DecoderPool::Job *DecoderPool::jobOf(const NativeName &path, std::uint32_t id)
{
    // A job of that name may have been made anew for a later list.
    const auto job = jobs_.find(path);
    return job != jobs_.end() && job->id == id ? &*job : nullptr;
}

void DecoderPool::expect(std::shared_ptr<const Folder> folder, const std::vector<NativeName> &names, QSize frameSize)
{
    std::unique_lock lock(mutex_);
    // What a helper still works on for an earlier list is dropped when it
    // comes back: its job is gone.
    jobs_.clear();
    demanded_.reset();
    folder_ = std::move(folder);
    order_ = names;
    sent_.assign(order_.size(), false);
    bytes_.assign(order_.size(), -1);
    next_ = 0;
    cursor_ = 0;
    dropped_ = 0;
    frameSize_ = frameSize;
    // Every helper has its picture when this returns.
    settle(lock);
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
        if (!helper.process.running()) {
            try {
                startHelper(helper);
            } catch (const Error &e) {
                job.probeFailure = job.decodeFailure = Failure{e.code(), e.text()};
                job.done = true;
                return;
            }
        }
        const proto::Request request{proto::kRequestMagic, job.id, frameSize.width(), frameSize.height()};
        if (!proto::sendRequest(helper.process.channel(), request, job.file.handle())) {
            lose(helper, QStringLiteral("the decoder could not be reached"));
            continue;
        }
        helper.job = job.id;
        helper.jobPath = job.path;
        ++stats_.picturesSent;
        helper.startedMs = nowMs();
        helper.deadlineMs = helper.startedMs + settings_.deadlineMs;
        return;
    }
    job.probeFailure = job.decodeFailure = Failure{ErrorCode::Io, QStringLiteral("no decoder is free")};
    job.done = true;
}

qsizetype DecoderPool::maxJobsAhead() const
{
    const qint64 budget = settings_.readAheadBytes > 0 ? settings_.readAheadBytes : kDefaultReadAheadBytes;
    const qint64 frameBytes = qint64(frameSize_.width()) * frameSize_.height() * 4;
    return std::min<qsizetype>(maxOpenAhead_, qsizetype(budget / (frameBytes + kJobBytes)));
}

bool DecoderPool::hasRoomAhead() const
{
    // Every picture held is at or past the one asked for: those before it
    // went when it was asked for.
    return jobs_.size() < maxJobsAhead();
}

qint64 DecoderPool::bytesOf(qsizetype at)
{
    qint64 &bytes = bytes_[size_t(at)];
    if (bytes < 0)
        bytes = std::max<qint64>(fileSizeIn(folder_.get(), order_[size_t(at)]), 0);
    return bytes;
}

qsizetype DecoderPool::nextToSend()
{
    const qsizetype count = qsizetype(order_.size());
    while (next_ < count && sent_[size_t(next_)])
        ++next_;
    if (next_ == count)
        return -1;
    // The window's thread waits for the one asked for and those just
    // after it: they go first, in list order.
    const qsizetype inOrder = std::min(count, cursor_ + qsizetype(helpers_.size()));
    for (qsizetype at = std::max(next_, cursor_); at < inOrder; ++at)
        if (!sent_[size_t(at)])
            return at;
    // Then the largest file of those the window could hold, so that the
    // pictures that take long start early and what is decoded last, when
    // the helpers run out of work, is small.
    qsizetype largest = -1;
    const qsizetype ahead = maxJobsAhead();
    for (qsizetype at = next_, seen = 0; at < count && seen < ahead; ++at)
        if (!sent_[size_t(at)]) {
            ++seen;
            if (largest < 0 || bytesOf(at) > bytesOf(largest))
                largest = at;
        }
    return largest;
}

QSize DecoderPool::frameForJobs() const
{
    return frameSize_.isEmpty() ? kDefaultFrame : frameSize_;
}

void DecoderPool::fill()
{
    const auto helperFree = [this] {
        return std::any_of(helpers_.begin(), helpers_.end(), [](const Helper &h) { return !h.job; });
    };
    while (helperFree()) {
        NativeName path;
        if (demanded_) {
            path = *std::exchange(demanded_, std::nullopt);
        } else {
            // The one asked for goes whatever the window holds: the
            // window's thread waits for it.
            const bool askedFor = cursor_ < qsizetype(order_.size()) && !sent_[size_t(cursor_)];
            const qsizetype at = askedFor ? cursor_ : hasRoomAhead() ? nextToSend() : -1;
            if (at < 0)
                break;
            sent_[size_t(at)] = true;
            path = order_[size_t(at)];
        }
        if (jobs_.contains(path))
            continue;
        Job &job = jobs_[path];
        job.path = path;
        job.id = nextId_++;
        submit(job, frameForJobs());
    }
}

bool DecoderPool::awaitedIsDone() const
{
    if (!awaited_)
        return false;
    const auto job = jobs_.constFind(*awaited_);
    return job != jobs_.cend() && job->done;
}

bool DecoderPool::hasWorkToSend() const
{
    if (demanded_ || (cursor_ < qsizetype(order_.size()) && !sent_[size_t(cursor_)]))
        return true;
    const bool helperFree =
        std::any_of(helpers_.begin(), helpers_.end(), [](const Helper &h) { return !h.job; });
    return helperFree && next_ < qsizetype(order_.size()) && hasRoomAhead();
}

DecoderPool::Job &DecoderPool::waitFor(std::unique_lock<std::mutex> &lock, const NativeName &path)
{
    const auto at = std::find(order_.begin() + cursor_, order_.end(), path);
    if (at != order_.end())
        cursor_ = qsizetype(at - order_.begin());
    // The entries before this one are done with, loaded or skipped: their
    // frames go, so memory stays flat however long the list.
    for (; dropped_ < cursor_; ++dropped_)
        jobs_.remove(order_[size_t(dropped_)]);
    // Not announced, or handed out already: it goes first, before any
    // other.
    if (!jobs_.contains(path) && (at == order_.end() || sent_[size_t(cursor_)]))
        demanded_ = path;
    if (hasWorkToSend())
        wake();
    awaited_ = path;
    const auto answered = [&] { return broken_ || awaitedIsDone(); };
    if (!settings_.whileWaiting)
        answered_.wait(lock, answered);
    while (settings_.whileWaiting &&
           !answered_.wait_for(lock, std::chrono::milliseconds(kServeWhileWaitingMs), answered)) {
        lock.unlock();
        settings_.whileWaiting();
        lock.lock();
    }
    awaited_.reset();
    if (broken_)
        throw Error(broken_->code, broken_->text);
    return jobs_[path];
}

void DecoderPool::pump(std::unique_lock<std::mutex> &lock)
{
    std::vector<HelperChannel *> channels;
    std::vector<Helper *> busy;
    std::optional<qint64> soonest;
    for (Helper &helper : helpers_)
        if (helper.job) {
            channels.push_back(&helper.process.channel());
            busy.push_back(&helper);
            soonest = std::min(soonest.value_or(helper.deadlineMs), helper.deadlineMs);
        }
    // The wake-up ends the wait when the window's thread asks for something.
    const qint64 timeout = soonest ? std::max<qint64>(*soonest - nowMs(), 0) : -1;
    lock.unlock();
    std::vector<ChannelState> states;
    std::optional<Error> failed;
    try {
        states = waitForMessages(channels, timeout, wakeup_);
    } catch (const Error &e) {
        failed = e;
    }
    lock.lock();
    if (failed)
        throw *failed;
    for (size_t i = 0; i < states.size(); ++i) {
        if (states[i] == ChannelState::Readable)
            receive(*busy[i]);
        else if (states[i] == ChannelState::Closed)
            lose(*busy[i], QStringLiteral("the decoder stopped while reading the picture"));
        else if (nowMs() >= busy[i]->deadlineMs)
            lose(*busy[i], QStringLiteral("the picture took longer than %1 s to decode")
                               .arg(double(busy[i]->deadlineMs - busy[i]->startedMs) / 1000.0, 0, 'f', 1));
    }
}

void DecoderPool::receive(Helper &helper)
{
    const std::uint32_t id = *helper.job;
    const NativeName path = helper.jobPath;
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
    Job *job = jobOf(path, id);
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
    const NativeName path = helper.jobPath;
    const std::optional<QString> cause = stopHelper(helper, true);
    ++stats_.helpersLost;
    // A helper that died of a fault of its own (not our kill) says which.
    QString text = why;
    if (cause && !cause->isEmpty())
        text += QStringLiteral(" (%1)").arg(*cause);
    if (Job *job = id ? jobOf(path, *id) : nullptr) {
        job->probeFailure = job->decodeFailure = Failure{ErrorCode::NotAPicture, text};
        job->done = true;
    }
}

QSize DecoderPool::measure(const NativeName &name)
{
    std::unique_lock lock(mutex_);
    const Job &job = waitFor(lock, name);
    if (job.probeFailure)
        throw Error(job.probeFailure->code, job.probeFailure->text);
    return job.size;
}

LoadedPicture DecoderPool::load(const NativeName &name)
{
    std::unique_lock lock(mutex_);
    const Job job = waitFor(lock, name);
    jobs_.remove(name);
    const bool roomForMore = hasWorkToSend();
    lock.unlock();
    if (roomForMore)
        wake();
    if (job.decodeFailure)
        throw Error(job.decodeFailure->code, job.decodeFailure->text);
    return {{job.size, job.frame}, job.file};
}

} // namespace platform
