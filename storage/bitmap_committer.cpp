#include "storage/bitmap_committer.h"

#include "storage/bitmap_output_p.h"
#include "storage/hidden_files_p.h"

#include <iterator>
#include <vector>

namespace platform {

BitmapCommitter::BitmapCommitter() : thread_([this] { work(); })
{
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
    for (std::thread &remover : removers_)
        remover.join();
}

void BitmapCommitter::add(qsizetype index, const std::shared_ptr<const Folder> &folder, const FileName &source,
                          const FileName &output, const QImage &frame, PictureFile decoded)
{
    {
        // A bounded queue keeps memory flat however long the list is.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return failure_ || queue_.size() < kMaxQueued; });
        if (failure_)
            return;
        queue_.push_back({index, folder, source, output, frame.copy(), std::move(decoded)});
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
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return failure_;
}

void BitmapCommitter::remove()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !removals_.empty() || (stopping_ && queue_.empty() && !busy_); });
        if (removals_.empty())
            return;
        const Removal removal = std::move(removals_.front());
        removals_.pop_front();
        lock.unlock();
        removeHiddenFile(*removal.folder, removal.name);
        lock.lock();
    }
}

void BitmapCommitter::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        // Everything queued goes together, so its flushes share the disk's
        // work.
        std::vector<Job> jobs(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        busy_ = true;
        lock.unlock();
        changed_.notify_all();

        std::deque<Replacement> batch;
        std::optional<Failure> failed;
        try {
            // A folder renamed or replaced since the run began: its path no
            // longer says where the user's pictures are, so stop here.
            jobs.front().folder->checkStillAtItsPath();
        } catch (const Error &e) {
            failed = Failure{jobs.front().index, e};
        }
        for (size_t i = 0; i < jobs.size() && !failed; ++i) {
            Job &job = jobs[i];
            try {
                // The replacement alone holds the source open from here.
                prepare(batch.emplace_back(), job.folder, job.source, job.output, job.frame, std::move(job.decoded));
            } catch (const Error &e) {
                batch.pop_back();
                failed = Failure{job.index, e};
            }
        }
        std::optional<std::pair<size_t, Error>> replaceFailed;
        const std::vector<NativeName> moved = replaceAll(batch, replaceFailed);
        if (replaceFailed)
            failed = Failure{jobs[replaceFailed->first].index, replaceFailed->second};
        batch.clear();

        lock.lock();
        busy_ = false;
        for (const NativeName &name : moved)
            removals_.push_back({jobs.front().folder, name});
        if (failed) {
            failure_ = failed;
            queue_.clear();
        }
        changed_.notify_all();
    }
}

} // namespace platform
