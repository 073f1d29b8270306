#include "storage/bitmap_committer.h"

#include "storage/bitmap_output_p.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace platform {

struct BitmapCommitter::Job {
    enum class State {
        Waiting, // for a saver
        Saving,  // a saver writes and flushes its bitmap
        Durable, // its bitmap is on disk under a hidden name
        Failed,
    };
    qsizetype index;
    std::shared_ptr<const Folder> folder;
    FileName source;
    FileName output;
    QImage frame;
    PictureFile decoded;
    State state = State::Waiting;
    std::unique_ptr<Replacement> replacement; // once durable
    std::optional<Error> error;               // once failed
};

BitmapCommitter::BitmapCommitter() : thread_([this] { work(); }), flusher_([this] { flush(); })
{
    for (std::thread &saver : savers_)
        saver = std::thread([this] { save(); });
    // Removing a large file costs the file system more than writing a
    // small one; a few threads do it while the next bitmaps are saved.
    for (std::thread &remover : removers_)
        remover = std::thread([this] { remove(); });
}

BitmapCommitter::~BitmapCommitter()
{
    finish();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    flusher_.join();
    for (std::thread &saver : savers_)
        saver.join();
    for (std::thread &remover : removers_)
        remover.join();
}

void BitmapCommitter::add(qsizetype index, const std::shared_ptr<const Folder> &folder, const FileName &source,
                          const FileName &output, const QImage &frame, PictureFile decoded)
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
        changed_.wait(lock, [this] { return failure_ || jobs_.size() < kMaxQueued; });
        if (failure_)
            return;
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

std::optional<BitmapCommitter::Failure> BitmapCommitter::failure() const
{
    const std::lock_guard lock(mutex_);
    return failure_;
}

std::optional<BitmapCommitter::Failure> BitmapCommitter::finish()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return idle(); });
    return failure_;
}

bool BitmapCommitter::idle() const
{
    return jobs_.empty() && !busy_ && named_.empty() && !flushing_;
}

void BitmapCommitter::fail(std::unique_lock<std::mutex> &lock, const Failure &failed)
{
    if (!failure_ || failed.index < failure_->index)
        failure_ = failed;
    // Those after it are dropped, once no saver works on one.
    changed_.wait(lock, [this] { return saving_ == 0; });
    std::deque<std::unique_ptr<Job>> dropped;
    dropped.swap(jobs_);
    lock.unlock();
    dropped.clear(); // their hidden bitmaps go with them
    lock.lock();
}

void BitmapCommitter::remove()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !removals_.empty() || (stopping_ && idle()); });
        if (removals_.empty())
            return;
        const Removal removal = std::move(removals_.front());
        removals_.pop_front();
        lock.unlock();
        ::unlinkat(removal.folder->fd(), removal.name.constData(), 0);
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
        changed_.wait(lock, [&] { return (job = next()) || stopping_; });
        if (!job)
            return;
        // The naming thread leaves a job alone while it is being saved.
        job->state = Job::State::Saving;
        ++saving_;
        lock.unlock();
        auto replacement = std::make_unique<Replacement>();
        std::optional<Error> error;
        try {
            // The replacement alone holds the source open from here.
            prepare(*replacement, job->folder, job->source, job->output, job->frame, std::move(job->decoded));
            makeDurable(*replacement);
        } catch (const Error &e) {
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
        changed_.notify_all();
    }
}

void BitmapCommitter::work()
{
    const auto settled = [this] {
        const Job::State state = jobs_.front()->state;
        return state == Job::State::Durable || state == Job::State::Failed;
    };
    std::unique_lock lock(mutex_);
    for (;;) {
        // After a failure the jobs left are being dropped.
        changed_.wait(lock, [&] { return jobs_.empty() ? stopping_ : !failure_ && settled(); });
        if (jobs_.empty())
            return;
        // Every bitmap durable from the front on is named now.
        Named named{jobs_.front()->folder, {}, {}};
        std::optional<Failure> failed;
        while (!jobs_.empty() && jobs_.front()->state == Job::State::Durable) {
            named.batch.push_back(std::move(jobs_.front()->replacement));
            named.indices.push_back(jobs_.front()->index);
            jobs_.pop_front();
        }
        if (named.batch.empty()) {
            failed = Failure{jobs_.front()->index, *jobs_.front()->error};
            jobs_.pop_front();
        }
        busy_ = true;
        lock.unlock();
        changed_.notify_all();

        if (!named.batch.empty()) {
            size_t placed = 0;
            try {
                // A folder renamed or replaced since the run began: its path
                // no longer says where the user's pictures are, so stop here.
                named.folder->checkStillAtItsPath();
                std::optional<std::pair<size_t, Error>> placeFailed;
                placed = placeAll(named.batch, placeFailed);
                if (placeFailed)
                    failed = Failure{named.indices[placeFailed->first], placeFailed->second};
            } catch (const Error &e) {
                failed = Failure{named.indices.front(), e};
            }
            named.batch.resize(placed); // what was not named leaves no trace
            named.indices.resize(placed);
        }

        lock.lock();
        if (!named.batch.empty())
            named_.push_back(std::move(named));
        busy_ = false;
        if (failed)
            fail(lock, *failed);
        changed_.notify_all();
    }
}

void BitmapCommitter::flush()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !named_.empty() || (stopping_ && jobs_.empty() && !busy_); });
        if (named_.empty())
            return;
        // Everything named so far goes together: one flush of the folder
        // covers all their names.
        Named all{named_.front().folder, {}, {}};
        while (!named_.empty() && named_.front().folder == all.folder) {
            Named &next = named_.front();
            std::move(next.batch.begin(), next.batch.end(), std::back_inserter(all.batch));
            all.indices.insert(all.indices.end(), next.indices.begin(), next.indices.end());
            named_.pop_front();
        }
        flushing_ = true;
        lock.unlock();
        std::optional<std::pair<size_t, Error>> moveFailed;
        const std::vector<QByteArray> moved = moveSourcesAway(all.batch, moveFailed);
        all.batch.clear();
        lock.lock();
        for (const QByteArray &name : moved)
            removals_.push_back({all.folder, name});
        if (moveFailed) {
            const Failure failed{all.indices[moveFailed->first], moveFailed->second};
            if (!failure_ || failed.index < failure_->index)
                failure_ = failed;
            // What was named after it takes its name back too, once the
            // naming thread has stopped (it names nothing after a failure).
            changed_.wait(lock, [this] { return !busy_; });
            std::deque<Named> later;
            later.swap(named_);
            lock.unlock();
            for (Named &named : later)
                takeBackFrom(named.batch, 0);
            later.clear();
            lock.lock();
            fail(lock, failed);
        }
        flushing_ = false;
        changed_.notify_all();
    }
}

} // namespace platform
