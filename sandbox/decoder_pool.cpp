#include "sandbox/decoder_pool.h"

#include "sandbox/decoder_protocol.h"
#include "platform/error.h"
#include "platform/picture_file.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <functional>
#include <utility>

namespace sandbox {

namespace {

namespace proto = decoder_protocol;

// The run's log, where it says why a picture could not be converted.
Q_LOGGING_CATEGORY(lcPool, "pelorin.shrink")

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
    // The pool keeps to a quarter of the descriptors this process may
    // open; the rest stays for the saver, which holds the files it
    // replaces, and for whatever else this process opens. A helper holds
    // one (its channel); a picture sent ahead up to two (its file and,
    // while its process works, that process's socket), so under a low
    // limit (prlimit --nofile=32) there are fewer helpers rather than a
    // picture that cannot be handed over.
    const qint64 files = filesThisProcessMayOpen();
    helpers_.resize(size_t(std::clamp<qint64>(files / 16, 1, helperCount())));
    budgetMiB_ = memoryBudgetMiB();
    maxOpenAhead_ = qsizetype(std::clamp<qint64>(files / 8, 1, 1 << 15));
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
    // Starting helpers and looking at a long list's files may take a
    // while (seconds under Wine): the window is served meanwhile.
    waitServing(lock, [&] { return heard_ >= ticket; });
}

template <typename Ready>
void DecoderPool::waitServing(std::unique_lock<std::mutex> &lock, Ready ready)
{
    if (!settings_.whileWaiting) {
        answered_.wait(lock, ready);
        return;
    }
    while (!answered_.wait_for(lock, std::chrono::milliseconds(kServeWhileWaitingMs), ready)) {
        lock.unlock();
        settings_.whileWaiting();
        lock.lock();
    }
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
        } catch (const platform::Error &e) {
            // Nothing more can be waited for: every picture still asked
            // for fails with this.
            broken_ = Failure{e.code(), e.text()};
        }
        answered_.notify_all();
    }
    heard_ = asked_;
    answered_.notify_all();
}

qint64 DecoderPool::memoryBudgetMiB() const
{
    const qint64 set = settings_.memoryBudgetBytes >> 20;
    const qint64 machine = std::max(memoryAvailableBytes() / 4 >> 20, qint64(proto::kLargestGrantMiB));
    return std::max(settings_.memoryBudgetBytes > 0 ? set : machine, qint64(proto::kFirstGrantMiB));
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
    grantedMiB_ -= helper.grantMiB;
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

DecoderPool::Job *DecoderPool::jobOf(const platform::NativeName &path, std::uint32_t id)
{
    // A job of that name may have been made anew for a later list.
    const auto job = jobs_.find(path);
    return job != jobs_.end() && job->id == id ? &*job : nullptr;
}

void DecoderPool::expect(std::shared_ptr<const platform::Folder> folder, const std::vector<platform::NativeName> &names,
                         QSize frameSize)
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
    again_.clear();
    budgetMiB_ = memoryBudgetMiB();
    // Each run tries the helpers afresh: one that could not start or lock
    // itself down for the last may for this one, and otherwise stops it
    // the same way.
    broken_.reset();
    for (Helper &helper : helpers_)
        helper.cannotStart.reset();
    if (const std::optional<QString> gap = confinementGap(); gap && !names.empty())
        qCWarning(lcPool).noquote() << *gap;
    // Every helper has its picture when this returns.
    settle(lock);
}

void DecoderPool::submit(Job &job, QSize frameSize)
{
    if (!job.file) {
        try {
            job.file = platform::openPictureIn(folder_.get(), job.path);
        } catch (const platform::Error &e) {
            job.probeFailure = job.decodeFailure = Failure{e.code(), e.text()};
            job.done = true;
            return;
        }
    }
    if (job.grantMiB == 0)
        job.grantMiB = proto::kFirstGrantMiB;
    std::optional<Failure> notStarted;
    for (Helper &helper : helpers_) {
        if (helper.job || helper.cannotStart)
            continue;
        if (!helper.process.running()) {
            try {
                startHelper(helper);
            } catch (const platform::Error &e) {
                // One helper fewer; the picture goes to another, or fails
                // with why none could start.
                helper.cannotStart = notStarted = Failure{e.code(), e.text()};
                qCWarning(lcPool).noquote() << e.text();
                continue;
            }
        }
        const proto::Request request{proto::kRequestMagic, job.id, frameSize.width(), frameSize.height(), job.grantMiB};
        bool sent = false;
        try {
            sent = helper.process.sendPicture(request, job.file.handle());
        } catch (const platform::Error &e) {
            // No room for the picture's socket here: the helper is not to
            // blame, nor the picture; it is tried once more later.
            helper.job = job.id;
            helper.jobPath = job.path;
            tryAgain(helper, e.text(), false);
            return;
        }
        if (!sent) {
            lose(helper, QStringLiteral("the decoder could not be reached"));
            continue;
        }
        helper.job = job.id;
        helper.jobPath = job.path;
        helper.grantMiB = job.grantMiB;
        grantedMiB_ += job.grantMiB;
        ++helper.pictures;
        ++stats_.picturesSent;
        helper.startedMs = nowMs();
        helper.deadlineMs = helper.startedMs + settings_.deadlineMs;
        return;
    }
    // No helper took it (the free one could not start, or could not be
    // reached): while others work, it waits for one of them, ahead of the
    // pictures not sent yet.
    const bool busy = std::any_of(helpers_.begin(), helpers_.end(),
                                  [](const Helper &h) { return h.job && !h.cannotStart && h.process.running(); });
    if (busy) {
        again_.push_front(job.path);
        return;
    }
    const bool anyLeft = std::any_of(helpers_.begin(), helpers_.end(), [](const Helper &h) { return !h.cannotStart; });
    // None can start: the run stops, with why.
    if (!anyLeft && notStarted)
        broken_ = *notStarted;
    job.probeFailure = job.decodeFailure =
        anyLeft || !notStarted ? Failure{platform::ErrorCode::Io, QStringLiteral("no decoder is free")} : *notStarted;
    job.done = true;
}

bool DecoderPool::fitsBudget(std::uint32_t grantMiB) const
{
    // One picture always goes, whatever the budget: it is at least the
    // largest grant unless set smaller.
    return grantedMiB_ == 0 || grantedMiB_ + qint64(grantMiB) <= budgetMiB_;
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
        bytes = std::max<qint64>(platform::fileSizeIn(folder_.get(), order_[size_t(at)]), 0);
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
        return std::any_of(helpers_.begin(), helpers_.end(), [](const Helper &h) { return !h.job && !h.cannotStart; });
    };
    while (helperFree()) {
        // A picture sent again goes first; one that waits for room in the
        // budget holds the others back, so the room comes.
        if (!again_.empty()) {
            const auto job = jobs_.find(again_.front());
            if (job == jobs_.end() || job->done) {
                again_.pop_front();
                continue;
            }
            if (!fitsBudget(job->grantMiB))
                break;
            again_.pop_front();
            submit(*job, frameForJobs());
            continue;
        }
        if (!fitsBudget(proto::kFirstGrantMiB))
            break;
        platform::NativeName path;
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
    if (demanded_ || !again_.empty() || (cursor_ < qsizetype(order_.size()) && !sent_[size_t(cursor_)]))
        return true;
    const bool helperFree =
        std::any_of(helpers_.begin(), helpers_.end(), [](const Helper &h) { return !h.job && !h.cannotStart; });
    return helperFree && next_ < qsizetype(order_.size()) && hasRoomAhead();
}

DecoderPool::Job &DecoderPool::waitFor(std::unique_lock<std::mutex> &lock, const platform::NativeName &path)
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
    waitServing(lock, [&] { return broken_ || awaitedIsDone(); });
    awaited_.reset();
    if (broken_)
        throw platform::Error(broken_->code, broken_->text);
    return jobs_[path];
}

void DecoderPool::pump(std::unique_lock<std::mutex> &lock)
{
    // Each helper is waited on where its news comes: the reply of its
    // picture while that is being decoded; on Linux also its own channel,
    // always, where it says how each picture's process ended (left unread,
    // those would fill the channel and stop the helper) and that it could
    // not lock itself down.
    std::vector<HelperChannel *> channels;
    std::vector<std::pair<Helper *, bool>> heard; // the helper, and whether it is its picture's channel
    std::optional<qint64> soonest;
    for (Helper &helper : helpers_) {
        if (!helper.process.running())
            continue;
        if (helper.job && !helper.ended) {
            channels.push_back(&helper.process.replies());
            heard.emplace_back(&helper, true);
        }
        if (HelperChannel *events = helper.process.events()) {
            channels.push_back(events);
            heard.emplace_back(&helper, false);
        }
        if (helper.job)
            soonest = std::min(soonest.value_or(helper.deadlineMs), helper.deadlineMs);
    }
    // The wake-up ends the wait when the window's thread asks for something.
    const qint64 timeout = soonest ? std::max<qint64>(*soonest - nowMs(), 0) : -1;
    lock.unlock();
    std::vector<ChannelState> states;
    std::optional<platform::Error> failed;
    try {
        states = waitForMessages(channels, timeout, wakeup_);
    } catch (const platform::Error &e) {
        failed = e;
    }
    lock.lock();
    if (failed)
        throw *failed;
    for (size_t i = 0; i < states.size(); ++i) {
        Helper &helper = *heard[i].first;
        const bool picture = heard[i].second;
        if (!helper.process.running())
            continue;
        if (states[i] == ChannelState::Readable) {
            if (picture)
                receive(helper);
            else
                hearFrom(helper);
        } else if (states[i] == ChannelState::Closed) {
            if (picture && helper.process.events()) {
                // Its process is gone without its answer; the helper says
                // how it ended.
                if (helper.job)
                    helper.ended = QStringLiteral("the decoder stopped while reading the picture");
            } else if (picture) {
                lose(helper, QStringLiteral("the decoder stopped while reading the picture"));
            } else if (helper.job) {
                // The helper itself is gone. It never reads a picture, so
                // that was not the picture's doing.
                tryAgain(helper, QStringLiteral("the decoder was ended from outside"), true);
            } else {
                stopHelper(helper, true);
            }
        }
    }
    for (Helper &helper : helpers_)
        if (helper.job && nowMs() >= helper.deadlineMs)
            lose(helper, QStringLiteral("the picture took longer than %1 s to decode")
                             .arg(double(helper.deadlineMs - helper.startedMs) / 1000.0, 0, 'f', 1));
}

void DecoderPool::hearFrom(Helper &helper)
{
#ifdef _WIN32
    Q_UNUSED(helper);
#else
    proto::Event event{};
    QString text;
    if (!proto::receiveEvent(*helper.process.events(), event, text)) {
        if (helper.job)
            tryAgain(helper, QStringLiteral("the decoder was ended from outside"), true);
        else
            stopHelper(helper, true);
        return;
    }
    if (event.kind == proto::Event::Refused) {
        stopHelper(helper, true);
        throw platform::Error(platform::ErrorCode::Io, text);
    }
    stats_.peakHelperKiB = std::max<long>(stats_.peakHelperKiB, long(event.peakKiB));
    if (!helper.job || !helper.ended || event.job != *helper.job)
        return; // a picture answered already
    const int status = event.waitStatus;
    if (event.forkError != 0) {
        const QString why = QStringLiteral("the decoder could not start a process for it: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(event.forkError)));
        // At the user's process limit (EAGAIN) the machine is full, not
        // the picture at fault: this helper makes way, for the rest of the
        // run, and the picture goes to another without using its second
        // try. Each such step leaves one helper fewer, so the run goes on
        // with as many as the limit allows; the last one left tries as any.
        const auto others = std::count_if(helpers_.begin(), helpers_.end(), [&](const Helper &h) {
            return &h != &helper && h.process.running() && !h.cannotStart;
        });
        if (event.forkError == EAGAIN && others > 0)
            makeWay(helper, why);
        else
            tryAgain(helper, why, false);
    } else if (event.stopped) {
        tryAgain(helper, QStringLiteral("the decoder was stopped from outside"), false);
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        // Nothing here kills a picture's process: this came from outside.
        tryAgain(helper, QStringLiteral("the decoder was killed from outside"), false);
    } else {
        QString why = *helper.ended;
        if (WIFSIGNALED(status))
            why += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status))));
        const std::uint32_t id = *helper.job;
        const platform::NativeName path = helper.jobPath;
        release(helper);
        ++stats_.helpersLost;
        if (Job *job = jobOf(path, id)) {
            job->probeFailure = job->decodeFailure = Failure{platform::ErrorCode::NotAPicture, why};
            job->done = true;
        }
    }
#endif
}

void DecoderPool::release(Helper &helper)
{
    grantedMiB_ -= helper.grantMiB;
    helper.grantMiB = 0;
    helper.job.reset();
    helper.ended.reset();
    helper.claimed.reset();
    if (helper.process.running())
        helper.process.endPicture();
}

void DecoderPool::receive(Helper &helper)
{
    const std::uint32_t id = *helper.job;
    const platform::NativeName path = helper.jobPath;
    proto::Received received;
    switch (proto::receiveReply(helper.process.replies(), id, received)) {
    case proto::ReplyStatus::Whole:
        break;
    case proto::ReplyStatus::Closed:
        if (helper.process.events())
            helper.ended = QStringLiteral("the decoder stopped while reading the picture");
        else
            lose(helper, QStringLiteral("the decoder stopped while reading the picture"));
        return;
    case proto::ReplyStatus::Malformed:
        lose(helper, QStringLiteral("the decoder gave an answer that makes no sense"));
        return;
    }
    const proto::Reply &reply = received.reply;
    if (reply.decodeCode == proto::kLockedOut) {
        stopHelper(helper, true);
        throw platform::Error(platform::ErrorCode::Io,
                              QStringLiteral("the decoder could not lock itself down: ") + received.text);
    }
    const QSize size(reply.width, reply.height);
    if (reply.decodeCode == proto::kPending) {
        // The picture's size says how long decoding it may take: said once,
        // and never more than the largest picture's.
        if (helper.claimed) {
            lose(helper, QStringLiteral("the decoder said the picture's size twice"));
            return;
        }
        helper.claimed = size;
        const qint64 pixels =
            std::min(qint64(std::max(reply.width, 0)) * std::max(reply.height, 0), kLargestPicturePixels);
        helper.deadlineMs = helper.startedMs + settings_.deadlineMs + pixels * kMillisecondsPerMegapixel / 1000000;
        return;
    }
    if (reply.decodeCode == proto::kNeedsMemory) {
        // Decoded again, alone if need be, with the largest grant.
        release(helper);
        if (Job *job = jobOf(path, id)) {
            if (job->grantMiB < proto::kLargestGrantMiB) {
                job->grantMiB = proto::kLargestGrantMiB;
                again_.push_back(path);
            } else {
                job->probeFailure = job->decodeFailure = Failure{platform::ErrorCode::Limit, received.text};
                job->done = true;
            }
        }
        return;
    }
    if (helper.claimed && reply.probeCode == proto::kOk && size != *helper.claimed) {
        lose(helper, QStringLiteral("the decoder's answer disagrees with the size it said the picture has"));
        return;
    }
    release(helper);
    const auto failure = [&received](std::int32_t code) -> std::optional<Failure> {
        if (code == proto::kOk)
            return std::nullopt;
        if (code < 0 || code > int(platform::ErrorCode::Limit))
            return Failure{platform::ErrorCode::NotAPicture, received.text};
        return Failure{platform::ErrorCode(code), received.text};
    };
    const std::optional<Failure> probeFailure = failure(reply.probeCode);
    const std::optional<Failure> decodeFailure = failure(reply.decodeCode);
    // A helper that serves picture after picture is retired after a
    // failure, and after its share of pictures.
    const int share = HelperProcess::kPicturesPerHelper;
    if (share > 0 && (decodeFailure || helper.pictures >= share))
        stopHelper(helper, false);
    Job *job = jobOf(path, id);
    if (!job)
        return; // asked for by an earlier list
    job->probeFailure = probeFailure;
    job->size = size;
    job->decodeFailure = decodeFailure;
    if (!job->decodeFailure)
        job->frame = std::move(received.frame);
    job->done = true;
}

void DecoderPool::tryAgain(Helper &helper, const QString &why, bool helperGone)
{
    const std::optional<std::uint32_t> id = helper.job;
    const platform::NativeName path = helper.jobPath;
    if (helperGone)
        stopHelper(helper, true);
    else
        release(helper);
    Job *job = id ? jobOf(path, *id) : nullptr;
    if (!job)
        return;
    if (job->tries == 0) {
        ++job->tries;
        ++stats_.picturesRetried;
        again_.push_back(path);
        return;
    }
    ++stats_.helpersLost;
    job->probeFailure = job->decodeFailure = Failure{platform::ErrorCode::Io, why};
    job->done = true;
}

void DecoderPool::makeWay(Helper &helper, const QString &why)
{
    const std::optional<std::uint32_t> id = helper.job;
    const platform::NativeName path = helper.jobPath;
    stopHelper(helper, false);
    helper.cannotStart = Failure{platform::ErrorCode::Io, why};
    qCWarning(lcPool).noquote() << why << QStringLiteral("(one decoder fewer for this run)");
    if (id && jobOf(path, *id))
        again_.push_back(path);
}

void DecoderPool::lose(Helper &helper, const QString &why)
{
    const std::optional<std::uint32_t> id = helper.job;
    const platform::NativeName path = helper.jobPath;
    const std::optional<QString> cause = stopHelper(helper, true);
    ++stats_.helpersLost;
    // A helper that died of a fault of its own (not our kill) says which.
    QString text = why;
    if (cause && !cause->isEmpty())
        text += QStringLiteral(" (%1)").arg(*cause);
    if (Job *job = id ? jobOf(path, *id) : nullptr) {
        job->probeFailure = job->decodeFailure = Failure{platform::ErrorCode::NotAPicture, text};
        job->done = true;
    }
}

QSize DecoderPool::measure(const platform::NativeName &name)
{
    std::unique_lock lock(mutex_);
    const Job &job = waitFor(lock, name);
    if (job.probeFailure)
        throw platform::Error(job.probeFailure->code, job.probeFailure->text);
    return job.size;
}

codecs::LoadedPicture DecoderPool::load(const platform::NativeName &name)
{
    std::unique_lock lock(mutex_);
    const Job job = waitFor(lock, name);
    jobs_.remove(name);
    const bool roomForMore = hasWorkToSend();
    lock.unlock();
    if (roomForMore)
        wake();
    if (job.decodeFailure)
        throw platform::Error(job.decodeFailure->code, job.decodeFailure->text);
    return {{job.size, job.frame}, job.file};
}

} // namespace sandbox
