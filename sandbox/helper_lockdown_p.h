#ifndef PELORIN_SANDBOX_HELPER_LOCKDOWN_P_H
#define PELORIN_SANDBOX_HELPER_LOCKDOWN_P_H

namespace platform {

// Locks the calling decoder helper down before it reads any picture: it
// dies with the window's process, cannot gain privileges, write to any
// file, start processes or programs, open connections or signal others,
// and has bounded memory and descriptors (the .cpp gives each limit and
// its reason). Where the kernel lacks a mechanism the others still hold.
// Never fails: a lock that cannot be set is skipped.
void lockDownHelper();

} // namespace platform

#endif
