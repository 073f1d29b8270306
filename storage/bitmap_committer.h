#ifndef PELORIN_STORAGE_BITMAP_COMMITTER_H
#define PELORIN_STORAGE_BITMAP_COMMITTER_H

#include "storage/bitmap_output.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/picture_file.h"

#include <QByteArray>
#include <QImage>

#include <condition_variable>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace storage {

// Runs replaceWithBitmap() for one picture after another in the
// background, so that writing, flushing and removing files overlaps the
// decoding and drawing of the pictures after them. Several threads write
// bitmaps (as unnamed files, or under hidden names where the file system
// has no unnamed files) and flush them at once, so that the disk
// works on several flushes together (and a journal, where the file system
// keeps one, commits them together); one thread then gives them their
// names and moves their sources out of sight, strictly in the order they
// were handed in, a run of them at a time with one flush of the folder
// between the two. So a source goes only once its bitmap and the bitmap's
// name are on disk, and the folder changes in list order. The first
// replacement that fails stops the rest: those after it never take a name
// and leave no trace. A moved source is removed from its hidden name by
// other threads. Before each name it checks that the folder's path still
// leads to the folder; if not, that one fails and nothing more is changed.
class BitmapCommitter {
public:
    struct Failure {
        qsizetype index; // as handed to add(); 0 when the threads could not start
        platform::Error error;
    };

    // How many bitmaps may be on their way at once; add() waits beyond
    // that. Each holds its frame (about 38 KB) and two descriptors: its
    // source and, until it has its name, the bitmap's file. With as many
    // again in the run being named, that leaves most of the usual 1,024
    // descriptors to the decoders. Fewer where fewer descriptors are left
    // (see kDescriptorsPerJob).
    static constexpr size_t kMaxQueued = 128;
    // The descriptors the saver may hold for each bitmap on its way: its
    // source and its file while queued, as many again while the run it is
    // in is named. The saver takes no more than half of the descriptors
    // the process has left when it starts; a saver thread opens up to
    // three more while it works (a bitmap read back, a folder listed).
    static constexpr size_t kDescriptorsPerJob = 4;
    static constexpr size_t kDescriptorsPerSaver = 3;
    // How many threads write and flush bitmaps at once. Most of a small
    // picture's time is the wait for its flush, and the disk serves
    // flushes that come together as one, so more savers than cores pay
    // (bench/README.md has the figures). They hardly use a core.
    static constexpr int kSavers = 16;
    // How many durable bitmaps the naming thread gathers, while more are
    // being saved, before it gives them their names under one flush of the
    // folder: fewer writes to the disk than naming them as they come.
    static constexpr size_t kRunLength = 48;

    // Starts the threads: fewer savers and removers where the system lets
    // no more start (a thread limit), and fewer of both, and a shorter
    // queue, where few descriptors are left. Never raises: when not even
    // one thread of each kind can start, the committer has failed from the
    // start (failure() gives index 0, Error Launch naming the cause) and
    // saves nothing.
    // `whileWaiting`, when given, is called every kServeWhileWaitingMs
    // while add() or finish() waits for the savers, without the
    // committer's lock, so that a slow disk (a USB stick, a network
    // share) does not keep the window from painting and answering the
    // system. It must not call the committer.
    explicit BitmapCommitter(std::function<void()> whileWaiting = {});
    // How often whileWaiting is called during one wait (milliseconds).
    static constexpr int kServeWhileWaitingMs = 15;
    // Finishes what was handed in (see finish()).
    ~BitmapCommitter();
    BitmapCommitter(const BitmapCommitter &) = delete;
    BitmapCommitter &operator=(const BitmapCommitter &) = delete;

    // Queues one replacement; `index` names it in a failure, `decoded` is
    // the source as it was read (see replaceWithBitmap()). Waits while
    // kMaxQueued are on their way already.
    void add(qsizetype index, const std::shared_ptr<const platform::Folder> &folder, const platform::FileName &source,
             const platform::FileName &output, const QImage &frame, platform::PictureFile decoded);

    // The failure so far, if there is one, without waiting.
    std::optional<Failure> failure() const;

    // Waits until every replacement handed in is done, or one has failed
    // and the rest were dropped, and returns that failure.
    std::optional<Failure> finish();

private:
    struct Job;
    struct Removal {
        std::shared_ptr<const platform::Folder> folder;
        platform::NativeName name;
    };
    void save();
    void work();
    void remove();
    // Whether the bitmaps durable from the front on are to be named now: a
    // failure follows them, or they are kRunLength, or nothing more is
    // being saved behind them.
    bool runIsSettled() const;

    mutable std::mutex mutex_;
    // Each kind of thread waits on its own, so that a change wakes only
    // those it concerns: savers for a job to save, the naming thread for a
    // saved one, removers for a removal, add() and finish() for room or the end.
    std::condition_variable forSavers_;
    std::condition_variable forNaming_;
    std::condition_variable forRemovers_;
    std::condition_variable forRoom_;
    std::function<void()> whileWaiting_;
    // Waits on forRoom_ until `ready`, serving whileWaiting_ meanwhile.
    template <typename Ready>
    void waitForRoom(std::unique_lock<std::mutex> &lock, Ready ready);
    std::deque<std::unique_ptr<Job>> jobs_; // in the order handed in, until they have their names
    int saving_ = 0;                        // jobs a saver is working on
    bool busy_ = false;                     // the naming thread is working on jobs it took
    bool stopping_ = false;
    std::optional<Failure> failure_;
    std::deque<Removal> removals_; // sources already moved out of sight
    size_t maxQueued_ = kMaxQueued;
    std::thread thread_;
    std::thread savers_[kSavers];
    std::thread removers_[3]; // with none started, the naming thread removes
    bool removing_ = false;   // some remover thread started
};

} // namespace storage

#endif
