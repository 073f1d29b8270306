#ifndef PELORIN_SANDBOX_HELPER_SERVE_P_H
#define PELORIN_SANDBOX_HELPER_SERVE_P_H

// The two halves of a helper's work that live in different files: the
// decode of one request (decoder_helper.cpp) and, on Linux, the server
// that forks a process for each request (fork_server_posix.cpp).

#include "sandbox/decoder_protocol.h"

namespace sandbox {

// Decodes the picture of `request` from the open file `file` and sends its
// replies (the size of a large one, then the outcome) on `channel`. A
// failure for want of memory is answered as kNeedsMemory when
// `largerGrantExists`. Returns false when the final reply could not be
// sent. Never raises.
bool answerRequest(const decoder_protocol::Request &request, platform::NativeHandle file, HelperChannel &channel,
                   bool largerGrantExists);

#ifndef _WIN32
// The Linux helper's life: locks itself down once, then for each request
// on its channel (descriptor kHelperSocketFd) forks a process that locks
// itself down further and answers that one request, and says on the
// channel how that process ended. Returns the exit status once the
// channel is closed, or at once when the lock-down fails (after saying
// why on the channel).
int runForkServer();
#endif

} // namespace sandbox

#endif
