#ifndef PELORIN_SANDBOX_DECODER_POOL_H
#define PELORIN_SANDBOX_DECODER_POOL_H

#include "platform/error.h"
#include "codecs/picture_source.h"
#include "sandbox/helper_process_p.h"

#include <QHash>
#include <QImage>
#include <QSize>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

namespace sandbox {

struct DecoderPoolSettings {
    // The program a helper runs: this very program, which must call
    // isDecoderHelper() first thing in main().
    platform::NativeName helperProgram = thisProgram();
    // How many helpers decode at once; 0 means one per core, at most
    // kMaxHelpers.
    int helpers = 0;
    // How much the pictures sent ahead of the one asked for may hold in
    // this process, in bytes: each its frame and its bookkeeping
    // (kJobBytes). Within that, and within a quarter of the descriptors
    // this process may open (each such picture holds its file open), every
    // helper that is free gets the next picture of the list, however far
    // ahead: a slow picture then holds up only its own helper. 0 means
    // kDefaultReadAheadBytes.
    qint64 readAheadBytes = 0;
    // A helper that takes longer than this for one picture is killed and
    // that picture fails (milliseconds). Once the helper has measured a
    // picture of 2 million pixels or more, the deadline grows by
    // kMillisecondsPerMegapixel for each million of its pixels, so that a
    // picture of any size within its format's limits has the time its
    // size needs, and one that claims a size it does not have (a hostile
    // GIF, say) still ends.
    int deadlineMs = 10000;
    // How much memory the helpers' pictures may be granted together, in
    // bytes: each picture starts with decoder_protocol::kFirstGrantMiB of
    // address space, and one that needs more is decoded again with
    // kLargestGrantMiB once the others leave room. A picture waits for room
    // rather than all growing at once. 0 means a quarter of the memory
    // available when each run starts, and never less than the largest
    // grant.
    qint64 memoryBudgetBytes = 0;
    // Called on the window's thread every kServeWhileWaitingMs while it
    // waits for a picture, without the pool's lock, so that a long decode
    // does not stop the window from painting and answering the system.
    // It must not call the pool. Empty: the thread just waits.
    std::function<void()> whileWaiting = {};
};

// How often whileWaiting is called during one wait (milliseconds).
inline constexpr int kServeWhileWaitingMs = 15;

// The time a decode may take beyond the deadline for each million pixels
// of the picture: 40 ms, that is 25 million pixels a second, about a
// quarter of what the slowest format (GIF, decompressing every pixel)
// does on one core here, so a slower or busier machine still makes it.
// A 65535 × 65535 GIF gets 172 s more.
inline constexpr qint64 kMillisecondsPerMegapixel = 40;
// The most pixels a helper's claim of a picture's size lengthens the
// deadline for: the largest picture the formats allow (65535 × 65535),
// so no claim makes a deadline longer than about 3 minutes.
inline constexpr qint64 kLargestPicturePixels = qint64(65535) * 65535;

// Decodes pictures in helper processes, never in this one, a few at once
// and ahead of the one the run asks for. A helper runs locked down (see
// decoder_helper.h) and gets only an open, read-only handle of the file
// (a descriptor on Linux), which this process opens itself, relative to
// the folder and without following links, and keeps until the picture is
// handed out with that file. A helper that crashes, hangs past the
// deadline or runs out of memory costs only the picture it had: that
// picture fails with an Error, and a fresh helper takes its place. One
// whose end was not its picture's doing (killed or stopped from outside,
// out of processes) gives the picture one more try first. A helper that
// cannot be locked down decodes nothing: every picture asked for then
// fails with why. The pool does all that on a thread of its own; the
// calls below may come from one other thread at a time (the window's),
// which they block only until the picture asked for is ready.
class DecoderPool final : public codecs::PictureSource {
public:
    static constexpr int kMaxHelpers = 16;
    // 16 MiB: about 430 frames of 98 × 98 pixels, which at a millisecond
    // each keep 15 helpers busy for a good 30 ms past a picture that holds
    // the list up, and at the largest frame a helper sends (200 × 200)
    // still about 100.
    static constexpr qint64 kDefaultReadAheadBytes = qint64(16) << 20;
    // What a picture sent ahead costs besides its frame: its entry here,
    // its name, and the header of its frame (bytes, rounded up).
    static constexpr qint64 kJobBytes = 512;
    // The frame a picture asked for without expect() is decoded to: the
    // canvas's inner size at 96 dots per inch.
    static constexpr QSize kDefaultFrame{98, 98};

    explicit DecoderPool(DecoderPoolSettings settings);
    ~DecoderPool() override;
    DecoderPool(const DecoderPool &) = delete;
    DecoderPool &operator=(const DecoderPool &) = delete;

    void expect(std::shared_ptr<const platform::Folder> folder, const std::vector<platform::NativeName> &names,
                QSize frameSize) override;
    QSize measure(const platform::NativeName &name) override;
    codecs::LoadedPicture load(const platform::NativeName &name) override;

    struct Statistics {
        int helpersStarted = 0;
        int helpersLost = 0;     // crashed or killed at the deadline
        int picturesSent = 0;    // pictures handed to a helper
        int picturesRetried = 0; // sent again after an end not their own
        long peakHelperKiB = 0;  // the largest resident size a helper reached
    };
    // What the helpers did so far.
    Statistics statistics() const;
    // Stops the helpers (they are started again when needed) and returns
    // what they did so far.
    Statistics stopHelpers();

private:
    struct Failure {
        platform::ErrorCode code;
        QString text;
    };
    struct Job {
        platform::NativeName path;
        std::uint32_t id = 0;
        bool done = false;
        int tries = 0;              // sends that ended not of the picture's doing
        std::uint32_t grantMiB = 0; // what it is granted when next sent
        std::optional<Failure> probeFailure;
        std::optional<Failure> decodeFailure;
        QSize size;
        QImage frame;
        platform::PictureFile file; // kept open from the moment it is sent to a helper
    };
    struct Helper {
        HelperProcess process;
        std::optional<std::uint32_t> job; // the job it is working on
        platform::NativeName jobPath;     // and that job's picture
        qint64 startedMs = 0;
        qint64 deadlineMs = 0;        // on nowMs()'s clock, for that job
        std::optional<QSize> claimed; // the size the helper said that picture has
        std::uint32_t grantMiB = 0;   // of the budget, held for that job
        // The picture's process ended without its answer: why, while the
        // helper is asked how it ended.
        std::optional<QString> ended;
        int pictures = 0;                   // pictures it was given
        std::optional<Failure> cannotStart; // why it could not be started
    };

    int helperCount() const;
    // The budget of memoryBudgetBytes, in MiB, as the machine is now.
    qint64 memoryBudgetMiB() const;
    void startHelper(Helper &helper);
    // Ends `helper` (killed first when `kill`) and reaps it. Returns why
    // it ended when that was its own fault, or nothing when it was not
    // running (HelperProcess::stop()).
    std::optional<QString> stopHelper(Helper &helper, bool kill);
    void submit(Job &job, QSize frameSize);
    void fill();
    // How many pictures the window ahead may hold (see readAheadBytes),
    // and whether it has room for one more.
    qsizetype maxJobsAhead() const;
    bool hasRoomAhead() const;
    // The frame size jobs are decoded to.
    QSize frameForJobs() const;
    // The entry of order_ to send next, or -1 when every one was sent.
    qsizetype nextToSend();
    // The size of entry `at`'s file, in bytes: what decoding it costs,
    // roughly. 0 when it cannot be looked at (its decode will say why).
    qint64 bytesOf(qsizetype at);
    // The job of `path`, done, sent first if it was not sent yet. Raises
    // Error when the helpers can no longer be waited for.
    Job &waitFor(std::unique_lock<std::mutex> &lock, const platform::NativeName &path);
    // The dispatcher's wait: for a helper's reply, a deadline or a
    // wake(); what came is dealt with. The lock is let go meanwhile.
    void pump(std::unique_lock<std::mutex> &lock);
    // The dispatcher thread: sends what the window allows, waits, deals
    // with replies, over and over.
    void dispatch();
    // Makes the dispatcher look again: at the window, at a task.
    void wake();
    // Whether the job the window's thread waits for is done.
    bool awaitedIsDone() const;
    // Whether the dispatcher would send a picture if it looked now: one
    // the window's thread asks for and that was not sent, or one more
    // ahead that a free helper could take. Only then is it woken, so that
    // a run whose helpers are all busy does not wake it for nothing.
    bool hasWorkToSend() const;
    // Wakes the dispatcher and waits until it has sent what it may.
    void settle(std::unique_lock<std::mutex> &lock);
    // Waits on answered_ until `ready`, calling settings_.whileWaiting
    // every kServeWhileWaitingMs meanwhile (without the lock).
    template <typename Ready>
    void waitServing(std::unique_lock<std::mutex> &lock, Ready ready);
    // Runs `task` on the dispatcher thread, under the lock, and waits.
    void onDispatcher(std::function<void()> task);
    void receive(Helper &helper);
    // Reads what the helper says about the processes of its pictures.
    void hearFrom(Helper &helper);
    // The helper is done with its job: the picture's channel and the
    // budget it held go.
    void release(Helper &helper);
    // The helper's job failed of the picture's doing: the helper is
    // stopped and the picture fails with `why`.
    void lose(Helper &helper, const QString &why);
    // The helper's job ended not of the picture's doing: it is sent again
    // once, and fails with `why` after that. `helperGone`: the helper
    // itself ended, and is started afresh for the next picture.
    void tryAgain(Helper &helper, const QString &why, bool helperGone);
    // The helper could not start a process for its job at the user's
    // process limit: it is stopped and not started again this run, and
    // the job is sent again, its second try kept.
    void makeWay(Helper &helper, const QString &why);
    // Whether a job granted `grantMiB` fits the budget now.
    bool fitsBudget(std::uint32_t grantMiB) const;
    // The job of `path` if it is still the one numbered `id`.
    Job *jobOf(const platform::NativeName &path, std::uint32_t id);

    DecoderPoolSettings settings_;
    std::vector<Helper> helpers_;
    std::shared_ptr<const platform::Folder> folder_; // where the names are
    std::vector<platform::NativeName> order_;
    std::vector<bool> sent_;                       // for each entry of order_: sent to a helper
    std::vector<qint64> bytes_;                    // for each entry of order_: bytesOf(), -1 until known
    qsizetype next_ = 0;                           // no entry of order_ before this one is still to be sent
    qsizetype cursor_ = 0;                         // the entry asked for last
    qsizetype dropped_ = 0;                        // the entries before this one hold no job
    std::optional<platform::NativeName> demanded_; // asked for outside order_: sent first
    std::deque<platform::NativeName> again_;       // to be sent again, before any other
    qint64 budgetMiB_ = 0;                         // see memoryBudgetBytes
    qint64 grantedMiB_ = 0;                        // what the helpers' jobs hold of it
    std::optional<platform::NativeName> awaited_;  // what the window's thread waits for
    QSize frameSize_;
    qsizetype maxOpenAhead_ = 0; // pictures sent ahead, by the descriptors they may hold
    QHash<platform::NativeName, Job> jobs_;
    std::uint32_t nextId_ = 1;
    Statistics stats_;

    // Everything above is the dispatcher's, and the window's thread's
    // only under this lock. The window's thread only asks and waits: the
    // dispatcher opens the files, starts the helpers, sends and receives.
    mutable std::mutex mutex_;
    std::condition_variable answered_; // a job is done, or a request was acted on
    ChannelWakeup wakeup_;             // ends the dispatcher's wait
    std::uint64_t asked_ = 0;          // requests to the dispatcher, and
    std::uint64_t heard_ = 0;          // how many it has acted on
    std::function<void()> task_;       // for the dispatcher to run next
    bool stopping_ = false;
    std::optional<Failure> broken_; // the helpers can no longer be waited for
    std::thread dispatcher_;        // last: it starts once the rest is made
};

} // namespace sandbox

#endif
