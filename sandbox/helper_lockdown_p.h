#ifndef PELORIN_SANDBOX_HELPER_LOCKDOWN_P_H
#define PELORIN_SANDBOX_HELPER_LOCKDOWN_P_H

namespace platform {

// Locks the calling decoder helper down before it reads any picture. On
// Linux (helper_lockdown.cpp): it dies with the window's process, cannot
// gain privileges, write to any file, start processes or programs, open
// connections or signal others, and has bounded memory and descriptors
// (the .cpp gives each limit and its reason); where the kernel lacks a
// mechanism the others still hold. On Windows most bounds are set from
// outside when it starts (helper_process_win.cpp); what the helper does
// itself is in helper_lockdown_win.cpp. Never fails: a lock that cannot be
// set is skipped.
void lockDownHelper();

#ifdef _WIN32
// What a Windows helper that cannot start its metafile player exits with,
// before it tells the pool it started.
inline constexpr unsigned kCannotStartExitCode = 0x0000DEC0;
#endif

} // namespace platform

#endif
