#ifndef PELORIN_SANDBOX_HELPER_TOKEN_WIN_P_H
#define PELORIN_SANDBOX_HELPER_TOKEN_WIN_P_H

// The user a decoder helper runs as on Windows: this process's own user,
// cut down as far as the system allows.

#include <QString>

namespace sandbox {

enum class TokenLevel {
    // No privileges, only the restricting SIDs Everyone, Users, RESTRICTED
    // and the logon session's (so none of the user's own files, which
    // grant their access to the user's SID, opens), at low integrity (so
    // nothing of medium integrity, the user's files and processes above
    // all, can be written).
    Restricted,
    // No privileges, at low integrity.
    LowIntegrity,
    // This process's own token, unchanged.
    Unchanged,
};

// The next weaker level after `level`; Unchanged stays.
TokenLevel weaker(TokenLevel level);

// How helpers of a level start, for messages ("restricted, at low
// integrity").
QString levelName(TokenLevel level);

// A primary token of `level` made from this process's token, or null for
// Unchanged or when the system refuses to make one (the caller then tries
// a weaker level). The caller closes it.
void *makeHelperToken(TokenLevel level);

// The level the next helper starts with (helper_process_win.cpp): the
// strongest the system has let a helper start with so far.
TokenLevel helperTokenLevel();

} // namespace sandbox

#endif
