#include "storage/bitmap_committer.h"

#include "storage/bitmap_output_p.h"
#include "storage/hidden_files_p.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

namespace storage {

struct BitmapCommitter::Job {
    enum class State {
        Waiting, // for a saver
        Saving,  // a saver writes and flushes its bitmap
        Durable, // its bitmap is on disk under a hidden name
        Failed,
    };
    qsizetype index;
    std::shared_ptr<const platform::Folder> folder;
    platform::FileName source;
    platform::FileName output;
    QImage frame;
    platform::PictureFile decoded;
    State state = State::Waiting;
    std::unique_ptr<Replacement> replacement; // once durable
    std::optional<platform::Error> error;     // once failed
};

BitmapCommitter::BitmapCommitter(std::function<void()> whileWaiting) : whileWaiting_(std::move(whileWaiting))
{
    // Descriptors: half of what is left, the rest is the decoders'.
    const std::uint64_t budget = platform::descriptorsLeft() / 2;
    const size_t savers =
        size_t(std::clamp<std::uint64_t>(budget / (2 * kDescriptorsPerSaver), 1, std::uint64_t(kSavers)));
    const std::uint64_t forJobs = budget > savers * kDescriptorsPerSaver ? budget - savers * kDescriptorsPerSaver : 0;
    maxQueued_ = size_t(std::clamp<std::uint64_t>(forJobs / kDescriptorsPerJob, 1, kMaxQueued));
    // Threads: as many as start, and at least one of each kind.
    std::optional<platform::Error> cannotStart;
    const auto start = [&](std::thread &thread, void (BitmapCommitter::*loop)()) {
        try {
            thread = std::thread([this, loop] { (this->*loop)(); });
            return true;
        } catch (const std::system_error &e) {
            cannotStart.emplace(
                platform::ErrorCode::Launch,
                QStringLiteral("Cannot start a thread to save bitmaps: %1").arg(QString::fromLocal8Bit(e.what())));
            return false;
        }
    };
    bool started = start(thread_, &BitmapCommitter::work);
    for (size_t i = 0; started && i < savers; ++i)
        if (!start(savers_[i], &BitmapCommitter::save))
            break;
    started = started && savers_[0].joinable();
    // Removing a large file costs the file system more than writing a
    // small one; a few threads do it while the next bitmaps are saved.
    for (std::thread &remover : removers_) {
        if (!started || !start(remover, &BitmapCommitter::remove))
            break;
        removing_ = true;
    }
    if (!started) {
        const std::lock_guard lock(mutex_);
        failure_ = Failure{0, *cannotStart};
    }
}

BitmapCommitter::~BitmapCommitter()
{
    finish();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    forSavers_.notify_all();
    forNaming_.notify_all();
    forRemovers_.notify_all();
    if (thread_.joinable())
        thread_.join();
    for (std::thread &saver : savers_)
        if (saver.joinable())
            saver.join();
    for (std::thread &remover : removers_)
        if (remover.joinable())
            remover.join();
}

void BitmapCommitter::add(qsizetype index, const std::shared_ptr<const platform::Folder> &folder,
                          const platform::FileName &source, const platform::FileName &output, const QImage &frame,
                          platform::PictureFile decoded)
{
    auto job = std::make_unique<Job>();
    job->index = index;
    job->folder = folder;
    job->source = source;
    job->output = output;
    job->frame = frame.copy();
    job->decoded = std::move(decoded);
    {
        // A bounded queue keeps memory flat however long the list is.
        std::unique_lock lock(mutex_);
        waitForRoom(lock, [this] { return failure_ || jobs_.size() < maxQueued_; });
        if (failure_)
            return;
        jobs_.push_back(std::move(job));
    }
    forSavers_.notify_one();
}

std::optional<BitmapCommitter::Failure> BitmapCommitter::failure() const
{
    const std::lock_guard lock(mutex_);
    return failure_;
}

std::optional<BitmapCommitter::Failure> BitmapCommitter::finish()
{
    std::unique_lock lock(mutex_);
    waitForRoom(lock, [this] { return jobs_.empty() && !busy_; });
    return failure_;
}

template <typename Ready>
void BitmapCommitter::waitForRoom(std::unique_lock<std::mutex> &lock, Ready ready)
{
    if (!whileWaiting_) {
        forRoom_.wait(lock, ready);
        return;
    }
    while (!forRoom_.wait_for(lock, std::chrono::milliseconds(kServeWhileWaitingMs), ready)) {
        lock.unlock();
        whileWaiting_();
        lock.lock();
    }
}

void BitmapCommitter::remove()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        forRemovers_.wait(lock, [this] { return !removals_.empty() || (stopping_ && jobs_.empty() && !busy_); });
        if (removals_.empty())
            return;
        const Removal removal = std::move(removals_.front());
        removals_.pop_front();
        lock.unlock();
        removeHiddenFile(*removal.folder, removal.name);
        lock.lock();
    }
}

void BitmapCommitter::save()
{
    // The first job that waits, unless one before it failed already: what
    // follows a failure is never named, so it is not written either.
    const auto next = [this]() -> Job * {
        if (failure_)
            return nullptr;
        for (const std::unique_ptr<Job> &job : jobs_) {
            if (job->state == Job::State::Failed)
                return nullptr;
            if (job->state == Job::State::Waiting)
                return job.get();
        }
        return nullptr;
    };
    std::unique_lock lock(mutex_);
    for (;;) {
        Job *job = nullptr;
        forSavers_.wait(lock, [&] { return (job = next()) || stopping_; });
        if (!job)
            return;
        // The naming thread leaves a job alone while it is being saved.
        job->state = Job::State::Saving;
        ++saving_;
        lock.unlock();
        auto replacement = std::make_unique<Replacement>();
        std::optional<platform::Error> error;
        try {
            // The replacement alone holds the source open from here.
            prepare(*replacement, job->folder, job->source, job->output, job->frame, std::move(job->decoded));
            makeDurable(*replacement);
        } catch (const platform::Error &e) {
            error = e;
            replacement.reset(); // it leaves no trace
        }
        job->frame = QImage();
        lock.lock();
        --saving_;
        if (error) {
            job->error = error;
            job->state = Job::State::Failed;
        } else {
            job->replacement = std::move(replacement);
            job->state = Job::State::Durable;
        }
        // The naming thread waits for a run to name, or, after a failure,
        // for the last saver to finish: it is woken for those alone.
        if (saving_ == 0 || runIsSettled())
            forNaming_.notify_one();
    }
}

bool BitmapCommitter::runIsSettled() const
{
    // While savers are busy, waiting for a longer run costs nothing but a
    // moment and saves flushes of the folder.
    if (jobs_.empty())
        return false;
    if (jobs_.front()->state == Job::State::Failed)
        return true;
    size_t durable = 0;
    for (const std::unique_ptr<Job> &job : jobs_) {
        if (job->state == Job::State::Failed)
            return durable > 0;
        if (job->state != Job::State::Durable)
            return false;
        if (++durable == kRunLength)
            return true;
    }
    return durable > 0;
}

void BitmapCommitter::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        forNaming_.wait(lock, [&] { return jobs_.empty() ? stopping_ : runIsSettled(); });
        if (jobs_.empty())
            return;
        // Every bitmap durable from the front on goes together, so that one
        // flush of the folder covers all their names.
        const std::shared_ptr<const platform::Folder> folder = jobs_.front()->folder;
        Batch batch;
        std::vector<qsizetype> indices;
        std::optional<Failure> failed;
        while (!jobs_.empty() && jobs_.front()->state == Job::State::Durable) {
            batch.push_back(std::move(jobs_.front()->replacement));
            indices.push_back(jobs_.front()->index);
            jobs_.pop_front();
        }
        if (batch.empty()) {
            failed = Failure{jobs_.front()->index, *jobs_.front()->error};
            jobs_.pop_front();
        }
        busy_ = true;
        lock.unlock();
        forRoom_.notify_all();

        std::vector<platform::NativeName> moved;
        if (!batch.empty()) {
            try {
                std::optional<std::pair<size_t, platform::Error>> placeFailed;
                moved = putInPlace(batch, placeFailed);
                if (placeFailed)
                    failed = Failure{indices[placeFailed->first], placeFailed->second};
            } catch (const platform::Error &e) {
                failed = Failure{indices.front(), e};
            }
            batch.clear();
        }

        if (!removing_) {
            for (const platform::NativeName &name : moved)
                removeHiddenFile(*folder, name);
            moved.clear();
        }
        lock.lock();
        for (const platform::NativeName &name : moved)
            removals_.push_back({folder, name});
        if (failed) {
            failure_ = failed;
            // Those after it are dropped, once no saver works on one.
            forNaming_.wait(lock, [this] { return saving_ == 0; });
            std::deque<std::unique_ptr<Job>> dropped;
            dropped.swap(jobs_);
            lock.unlock();
            dropped.clear(); // their hidden bitmaps go with them
            lock.lock();
        }
        busy_ = false;
        lock.unlock();
        if (!moved.empty())
            forRemovers_.notify_all();
        forRoom_.notify_all();
        lock.lock();
    }
}

} // namespace storage
