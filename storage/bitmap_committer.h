#ifndef PELORIN_STORAGE_BITMAP_COMMITTER_H
#define PELORIN_STORAGE_BITMAP_COMMITTER_H

#include "storage/bitmap_output.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/picture_file.h"

#include <QByteArray>
#include <QImage>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

// Runs replaceWithBitmap() for one picture after another on a thread of
// its own, in the order they are handed in, so that writing, flushing and
// removing files overlaps the decoding and drawing of the pictures after
// them. The first replacement that fails stops the rest: those after it
// are never started and leave no trace. A replaced source is first moved
// to a hidden name, and removed from there by other threads. Before each
// batch it checks that the folder's path still leads to the folder; if
// not, the batch's first replacement fails and nothing more is changed.
class BitmapCommitter {
public:
    struct Failure {
        qsizetype index; // as handed to add()
        Error error;
    };

    // How many bitmaps may wait to be saved; add() waits beyond that.
    static constexpr size_t kMaxQueued = 32;

    BitmapCommitter();
    // Finishes what was handed in (see finish()).
    ~BitmapCommitter();
    BitmapCommitter(const BitmapCommitter &) = delete;
    BitmapCommitter &operator=(const BitmapCommitter &) = delete;

    // Queues one replacement; `index` names it in a failure, `decoded` is
    // the source as it was read (see replaceWithBitmap()). Waits while
    // kMaxQueued are queued already.
    void add(qsizetype index, const std::shared_ptr<const Folder> &folder, const FileName &source,
             const FileName &output, const QImage &frame, PictureFile decoded);

    // The failure so far, if there is one, without waiting.
    std::optional<Failure> failure() const;

    // Waits until every replacement handed in is done, or one has failed
    // and the rest were dropped, and returns that failure.
    std::optional<Failure> finish();

private:
    struct Job {
        qsizetype index;
        std::shared_ptr<const Folder> folder;
        FileName source;
        FileName output;
        QImage frame;
        PictureFile decoded;
    };
    struct Removal {
        std::shared_ptr<const Folder> folder;
        NativeName name;
    };
    void work();
    void remove();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<Failure> failure_;
    std::deque<Removal> removals_; // sources already moved out of sight
    std::thread thread_;
    std::thread removers_[3];
};

} // namespace platform

#endif
