/*
 * Makes the tokens that helpers run under by cutting down a copy of this process's own token.
 * makeHelperToken collects the restricting SIDs for the strongest level, has the system derive a
 * token without them or with them, then lowers its integrity. A step that fails yields null rather
 * than a token weaker than the level asked for, and weaker() names the level to try next.
 */
#include "sandbox/helper_token_win_p.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

namespace sandbox {

namespace {

// Owns a SID converted from its text form; `sid` stays null when the conversion fails, so it is
// tested before use.
struct LocalSid {
    PSID sid = nullptr;
    explicit LocalSid(const wchar_t *text) { ConvertStringSidToSidW(text, &sid); }
    ~LocalSid()
    {
        if (sid)
            LocalFree(sid);
    }
};

// The token's logon session SID (the one that grants the desktop and
// window station), copied into `into`; false when it has none.
bool logonSid(HANDLE token, std::vector<char> &into)
{
    DWORD bytes = 0;
    // This first call only asks for the size; it fails, leaving the bytes needed in `bytes`.
    GetTokenInformation(token, TokenGroups, nullptr, 0, &bytes);
    std::vector<char> groups(bytes);
    if (!bytes || !GetTokenInformation(token, TokenGroups, groups.data(), bytes, &bytes))
        return false;
    const auto *list = reinterpret_cast<const TOKEN_GROUPS *>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i)
        if ((list->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
            // Copied because the group's SID lies inside `groups`, which is freed on return.
            into.resize(GetLengthSid(list->Groups[i].Sid));
            return CopySid(DWORD(into.size()), into.data(), list->Groups[i].Sid);
        }
    return false;
}

bool setLowIntegrity(HANDLE token)
{
    const LocalSid low(L"S-1-16-4096"); // the low mandatory level
    if (!low.sid)
        return false;
    TOKEN_MANDATORY_LABEL label{{low.sid, SE_GROUP_INTEGRITY}};
    return SetTokenInformation(token, TokenIntegrityLevel, &label, DWORD(sizeof label + GetLengthSid(low.sid)));
}

} // namespace

TokenLevel weaker(TokenLevel level)
{
    return level == TokenLevel::Restricted ? TokenLevel::LowIntegrity : TokenLevel::Unchanged;
}

QString levelName(TokenLevel level)
{
    switch (level) {
    case TokenLevel::Restricted:
        return QStringLiteral("restricted, at low integrity");
    case TokenLevel::LowIntegrity:
        return QStringLiteral("at low integrity");
    case TokenLevel::Unchanged:
        break;
    }
    return QStringLiteral("as this process's user");
}

void *makeHelperToken(TokenLevel level)
{
    if (level == TokenLevel::Unchanged)
        return nullptr;
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(),
                          TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, &own))
        return nullptr;
    std::vector<SID_AND_ATTRIBUTES> restricting;
    const LocalSid everyone(L"S-1-1-0"), users(L"S-1-5-32-545"), restrictedCode(L"S-1-5-12");
    std::vector<char> logon;
    if (level == TokenLevel::Restricted) {
        if (!everyone.sid || !users.sid || !restrictedCode.sid || !logonSid(own, logon)) {
            CloseHandle(own);
            return nullptr;
        }
        // These entries only point at their SIDs, so `logon` and the LocalSids are declared
        // outside this block to outlive the call below.
        restricting = {{everyone.sid, 0}, {users.sid, 0}, {restrictedCode.sid, 0}, {logon.data(), 0}};
    }
    HANDLE made = nullptr;
    // At LowIntegrity the list is empty, so only the privileges go before the label is lowered.
    const bool ok = CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr, DWORD(restricting.size()),
                                          restricting.empty() ? nullptr : restricting.data(), &made) &&
                    setLowIntegrity(made);
    CloseHandle(own);
    // Made but not lowered: closed here, so no caller gets it at its old integrity.
    if (!ok && made) {
        CloseHandle(made);
        made = nullptr;
    }
    return made;
}

} // namespace sandbox
