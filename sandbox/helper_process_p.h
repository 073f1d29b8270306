#ifndef PELORIN_SANDBOX_HELPER_PROCESS_P_H
#define PELORIN_SANDBOX_HELPER_PROCESS_P_H

// Starting, ending and watching one decoder helper process, as the pool
// does it, one OS each (helper_process_posix.cpp: posix_spawn, a socket
// pair, waitpid; helper_process_win.cpp: CreateProcessW into a job
// object, a named pipe, a restricted token). The pool's scheduling
// (decoder_pool.cpp) is the same on both.

#include "sandbox/helper_channel_p.h"

#include <QString>

#include <memory>
#include <optional>

namespace platform {

// This very program, as a helper is started from: /proc/self/exe on Linux
// (whatever argv[0] says), the module's own path on Windows.
NativeName thisProgram();

// Hardens the window's process against its helpers before it starts any
// (on Linux: no helper, running as the same user, may read its memory or
// trace it). Never fails.
void protectFromHelpers();

// How many files this process may hold open at once, as the system
// counts them (its descriptor limit on Linux).
qint64 filesThisProcessMayOpen();

class HelperProcess {
public:
    struct State; // per OS
    HelperProcess();
    HelperProcess(HelperProcess &&) noexcept;
    HelperProcess &operator=(HelperProcess &&) noexcept;
    ~HelperProcess(); // kills it when it still runs

    // Starts `program` (this very program, which calls isDecoderHelper()
    // first thing) in its helper role, holding nothing of this process but
    // its end of the channel. Raises Error (Io) when it cannot be started.
    static HelperProcess start(const NativeName &program);

    bool running() const { return bool(state_); }
    HelperChannel &channel();

    // The largest memory the helper held so far, in KiB (resident on
    // Linux, committed on Windows); 0 when the system does not say.
    long peakMemoryKiB() const;

    // Ends it (killed first when `kill`; otherwise closing the channel
    // makes a healthy helper leave its loop) and waits for it. Returns
    // nothing when it was not running; else why it ended when that was a
    // fault of its own ("Aborted", "access violation"), an empty text
    // when it exited or was killed here.
    std::optional<QString> stop(bool kill);

private:
    std::unique_ptr<State> state_;
};

} // namespace platform

#endif
