#ifndef PELORIN_SANDBOX_HELPER_JOB_WIN_P_H
#define PELORIN_SANDBOX_HELPER_JOB_WIN_P_H

// What a Windows helper is made of besides its process: the job that
// bounds it, the pipe to it, and what its exit code says.

#include "platform/native.h"

#include <QString>

#include <windows.h>

#include <utility>

namespace sandbox {

// A HANDLE that closes with its owner; null when it holds none.
struct WinHandle {
    HANDLE h = nullptr;
    WinHandle() = default;
    explicit WinHandle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    WinHandle(WinHandle &&other) noexcept : h(std::exchange(other.h, nullptr)) {}
    WinHandle &operator=(WinHandle &&other) noexcept
    {
        std::swap(h, other.h);
        return *this;
    }
    ~WinHandle()
    {
        if (h)
            CloseHandle(h);
    }
    HANDLE release() { return std::exchange(h, nullptr); }
};

// Raises Error (Io): a helper of `program` cannot be started, for `error`.
[[noreturn]] void cannotStart(const platform::NativeName &program, DWORD error);

// A job for one helper (the .cpp gives its limits). Raises as
// cannotStart().
WinHandle makeJob(const platform::NativeName &program);

// A pipe to one helper: the server end (overlapped, the window's) and the
// client end (inheritable, the helper's), both in message mode. Raises as
// cannotStart().
std::pair<WinHandle, WinHandle> makePipe(const platform::NativeName &program);

// Why a helper that was not killed here ended, from its exit code: empty
// for 0, else a few words ("access violation").
QString causeOf(DWORD code);

} // namespace sandbox

#endif
