#ifndef PELORIN_SANDBOX_HELPER_PROCESS_P_H
#define PELORIN_SANDBOX_HELPER_PROCESS_P_H

// Starting, ending and watching one decoder helper process, as the pool
// does it, one OS each (helper_process_posix.cpp: posix_spawn, a socket
// pair, waitpid; helper_process_win.cpp: CreateProcessW into a job
// object, a named pipe, a restricted token). The pool's scheduling
// (decoder_pool.cpp) is the same on both.

#include "sandbox/decoder_protocol.h"
#include "sandbox/helper_channel_p.h"

#include <QString>

#include <memory>
#include <optional>

namespace sandbox {

// This very program, as a helper is started from: /proc/self/exe on Linux
// (whatever argv[0] says), the module's own path on Windows.
platform::NativeName thisProgram();

// Hardens the window's process against its helpers before it starts any
// (on Linux: no helper, running as the same user, may read its memory or
// trace it). Never fails.
void protectFromHelpers();

// What the helpers cannot be kept from on this system, as one line for
// the log (on Linux without Landlock: reading what the user can read), or
// nothing when they are confined in full.
std::optional<QString> confinementGap();

// The memory the system could give programs now without swapping, in
// bytes (MemAvailable on Linux, the available physical memory on
// Windows); 0 when it does not say.
qint64 memoryAvailableBytes();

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
    static HelperProcess start(const platform::NativeName &program);

    // How many pictures one helper is given before it is retired for a
    // fresh one; 0 for no bound. On Linux every picture has a fresh
    // process of its own anyway (fork_server_posix.cpp); on Windows, where
    // a process costs milliseconds, a helper serves pictures in turn.
    static const int kPicturesPerHelper;

    bool running() const { return bool(state_); }

    // Hands the helper one picture: `request`, with the open file `file`.
    // Its replies come on replies() until endPicture(). Returns false when
    // the helper is gone; raises Error (Io) when the system has no room
    // for what the picture needs here (on Linux its own socket).
    bool sendPicture(const decoder_protocol::Request &request, platform::NativeHandle file);
    // Where the replies to the picture last sent come.
    HelperChannel &replies();
    // Done with that picture: on Linux its socket is closed, so nothing its
    // process still sends reaches the pool.
    void endPicture();
    // Where the helper says how each picture's process ended
    // (decoder_protocol::Event), on Linux; nullptr on Windows, where the
    // helper is that process.
    HelperChannel *events();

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

} // namespace sandbox

#endif
