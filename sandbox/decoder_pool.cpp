#include "sandbox/decoder_pool.h"

#include "sandbox/decoder_protocol.h"
#include "platform/error.h"
#include "platform/picture_file.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <functional>
#include <utility>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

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

// The largest resident size `pid` reached, in KiB, while it still runs.
long peakResidentKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

} // namespace

DecoderPool::DecoderPool(DecoderPoolSettings settings) : settings_(std::move(settings))
{
    // The helpers run as the same user: none of them may read this
    // process's memory or trace it, whatever a hostile picture makes of it.
    ::prctl(PR_SET_DUMPABLE, 0);
    helpers_.resize(size_t(helperCount()));
    // The rest stays for the saver, which holds the files it replaces, and
    // for whatever else this process opens.
    rlimit files{};
    const rlim_t open = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    maxOpenAhead_ = qsizetype(std::clamp<rlim_t>(open / 4, 1, 1 << 16));
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        raiseSystemError(QStringLiteral("Cannot start the decoders"), QByteArray(), errno);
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
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void DecoderPool::wake()
{
    const char byte = 0;
    // A full pipe is awake already.
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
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
        heard_ = ticket;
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
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        raiseSystemError(QStringLiteral("Cannot start a decoder"), settings_.helperProgram, errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec: the helper finds its end at a known place.
    posix_spawn_file_actions_adddup2(&actions, pair[1], proto::kSocketFd);
    std::vector<QByteArray> variables;
    for (char **e = environ; *e; ++e)
        if (!QByteArray(*e).startsWith(QByteArray(proto::kRoleVariable) + '='))
            variables.emplace_back(*e);
    variables.push_back(QByteArray(proto::kRoleVariable) + '=' + proto::kRoleDecoder);
    std::vector<char *> envp;
    for (QByteArray &v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    QByteArray program = settings_.helperProgram;
    char *argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (err != 0) {
        ::close(pair[0]);
        raiseSystemError(QStringLiteral("Cannot start a decoder"), program, err);
    }
    helper = {pid, pair[0], std::nullopt, 0};
    ++stats_.helpersStarted;
}

std::optional<int> DecoderPool::stopHelper(Helper &helper, bool kill)
{
    if (helper.pid < 0)
        return std::nullopt;
    // Read while it is still there. (Its rusage would not do: a child
    // started by posix_spawn shares this process's memory until it runs
    // the program, and its peak counts from ours.)
    stats_.peakHelperKiB = std::max(stats_.peakHelperKiB, peakResidentKiB(helper.pid));
    if (kill)
        ::kill(helper.pid, SIGKILL);
    // Closing our end makes a healthy helper leave its loop and exit.
    ::close(helper.socket);
    int status = 0;
    pid_t reaped;
    do
        reaped = ::waitpid(helper.pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    helper = Helper();
    return reaped > 0 ? std::optional<int>(status) : std::nullopt;
}

DecoderPool::Statistics DecoderPool::statistics() const
{
    const std::lock_guard lock(mutex_);
    return stats_;
}

DecoderPool::Statistics DecoderPool::stopHelpers()
{
    // Helpers end with the thread that started them (their parent-death
    // signal), so that thread stops them.
    onDispatcher([this] {
        for (Helper &helper : helpers_)
            stopHelper(helper, false);
    });
    return statistics();
}

DecoderPool::Job *DecoderPool::jobById(std::uint32_t id)
{
    for (Job &job : jobs_)
        if (job.id == id)
            return &job;
    return nullptr;
}

void DecoderPool::expect(std::shared_ptr<const Folder> folder, const std::vector<QByteArray> &names, QSize frameSize)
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
        job.file = openPictureIn(folder_ ? folder_->fd() : AT_FDCWD, job.path);
    } catch (const Error &e) {
        job.probeFailure = job.decodeFailure = Failure{e.code(), e.text()};
        job.done = true;
        return;
    }
    for (Helper &helper : helpers_) {
        if (helper.job)
            continue;
        if (helper.pid < 0) {
            try {
                startHelper(helper);
            } catch (const Error &e) {
                job.probeFailure = job.decodeFailure = Failure{e.code(), e.text()};
                job.done = true;
                return;
            }
        }
        const proto::Request request{proto::kRequestMagic, job.id, frameSize.width(), frameSize.height()};
        if (!proto::sendRequest(helper.socket, request, job.file.fd())) {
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
    if (bytes < 0) {
        struct stat st {};
        const int dirfd = folder_ ? folder_->fd() : AT_FDCWD;
        bytes = ::fstatat(dirfd, order_[size_t(at)].constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
    }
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
    const qsizetype inOrder = std::min(count, cursor_ + helperCount());
    for (qsizetype at = std::max(next_, cursor_); at < inOrder; ++at)
        if (!sent_[size_t(at)])
            return at;
    // Then the largest file of those the window could hold, so that the
    // pictures that take long start early and what is decoded last, when
    // the helpers run out of work, is small.
    qsizetype largest = -1;
    for (qsizetype at = next_, seen = 0; at < count && seen < maxJobsAhead(); ++at)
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
        QByteArray path;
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

DecoderPool::Job &DecoderPool::waitFor(std::unique_lock<std::mutex> &lock, const QByteArray &path)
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
    wake();
    answered_.wait(lock, [&] {
        const auto job = jobs_.constFind(path);
        return broken_ || (job != jobs_.cend() && job->done);
    });
    if (broken_)
        throw Error(broken_->code, broken_->text);
    return jobs_[path];
}

void DecoderPool::pump(std::unique_lock<std::mutex> &lock)
{
    // The wake-up pipe first: the window's thread asks for something.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    std::vector<Helper *> busy{nullptr};
    std::optional<qint64> soonest;
    for (Helper &helper : helpers_)
        if (helper.job) {
            fds.push_back({helper.socket, POLLIN, 0});
            busy.push_back(&helper);
            soonest = std::min(soonest.value_or(helper.deadlineMs), helper.deadlineMs);
        }
    const int timeout = soonest ? int(std::max<qint64>(*soonest - nowMs(), 0)) : -1;
    lock.unlock();
    const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
    const int err = errno;
    lock.lock();
    if (ready < 0 && err != EINTR)
        raiseSystemError(QStringLiteral("Cannot wait for the decoders"), QByteArray(), err);
    char drained[64];
    while (::read(wake_[0], drained, sizeof drained) > 0) {
    }
    for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN)
            receive(*busy[i]);
        else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
            lose(*busy[i], QStringLiteral("the decoder stopped while reading the picture"));
        else if (nowMs() >= busy[i]->deadlineMs)
            lose(*busy[i], QStringLiteral("the picture took longer than %1 s to decode")
                               .arg(double(busy[i]->deadlineMs - busy[i]->startedMs) / 1000.0, 0, 'f', 1));
    }
}

void DecoderPool::receive(Helper &helper)
{
    const std::uint32_t id = *helper.job;
    proto::Received received;
    switch (proto::receiveReply(helper.socket, id, received)) {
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
    const std::optional<int> status = stopHelper(helper, true);
    ++stats_.helpersLost;
    // A helper that died of a signal of its own (not our kill) says which.
    QString text = why;
    if (status && WIFSIGNALED(*status) && WTERMSIG(*status) != SIGKILL)
        text += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(*status))));
    if (Job *job = id ? jobById(*id) : nullptr) {
        job->probeFailure = job->decodeFailure = Failure{ErrorCode::NotAPicture, text};
        job->done = true;
    }
}

QSize DecoderPool::measure(const QByteArray &name)
{
    std::unique_lock lock(mutex_);
    const Job &job = waitFor(lock, name);
    if (job.probeFailure)
        throw Error(job.probeFailure->code, job.probeFailure->text);
    return job.size;
}

LoadedPicture DecoderPool::load(const QByteArray &name)
{
    std::unique_lock lock(mutex_);
    const Job job = waitFor(lock, name);
    jobs_.remove(name);
    lock.unlock();
    wake(); // room for one more ahead
    if (job.decodeFailure)
        throw Error(job.decodeFailure->code, job.decodeFailure->text);
    return {{job.size, job.frame}, job.file};
}

} // namespace platform
