#ifndef PELORIN_SANDBOX_HELPER_LOCKDOWN_P_H
#define PELORIN_SANDBOX_HELPER_LOCKDOWN_P_H

#ifdef _WIN32

namespace sandbox {

// Locks the calling decoder helper down before it reads any picture. Most
// bounds are set from outside when it starts (helper_process_win.cpp);
// what the helper does itself is in helper_lockdown_win.cpp. Never fails:
// a lock that cannot be set is skipped.
void lockDownHelper();

// What a Windows helper that cannot start its metafile player exits with,
// before it tells the pool it started.
inline constexpr unsigned kCannotStartExitCode = 0x0000DEC0;

} // namespace sandbox

#else

#include <QString>

#include <optional>
#include <sys/resource.h>
#include <sys/types.h>

namespace sandbox {

// The Linux helper's own lock-down (helper_lockdown.cpp), once, before it
// forks the process of any picture: it cannot gain privileges or be read
// or traced, holds no capability, writes to no file, opens nothing but the
// metafile fonts (Landlock) and signals nothing outside itself and its
// children (Landlock scoping, where the kernel has it), has bounded
// descriptors and CPU time, is the first the kernel kills when memory runs
// out, and runs under a filter of system calls that lets it fork but not
// start programs or open connections. Every step is checked: returns the
// step that failed and why, or nothing when all held. Only a kernel
// without Landlock is let pass (kernelHasLandlock()).
std::optional<QString> lockDownForkServer();

// The further lock-down of one picture's process, right after its fork,
// before it reads a byte of the picture: at most `addressSpaceBytes` of
// address space and `cpuSeconds` of CPU time, and a filter of system calls
// that allows only what decoding needs (reading its descriptors and the
// fonts, memory, its replies; signals and limits only to itself; no fork).
// `self` is its own process id. Returns the step that failed and why, or
// nothing.
std::optional<QString> lockDownPictureProcess(pid_t self, rlim_t addressSpaceBytes, rlim_t cpuSeconds);

// Whether this kernel confines opens with Landlock (version 1 or later).
bool kernelHasLandlock();

} // namespace sandbox

#endif

#endif
