#include "forms/desktop.h"

#include "platform/error.h"
#include "platform/native.h"

#include <windows.h>
#include <shellapi.h>

namespace forms {

void QtDesktop::openAddress(const QString &address)
{
    // The shell opens an address with the user's browser; given an https
    // address (the build allows no other) it starts nothing else, and no
    // command line is made from it.
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", platform::nativeChars(address), nullptr, nullptr, SW_SHOWNORMAL);
    // Values above 32 mean success (the call's old convention).
    if (reinterpret_cast<INT_PTR>(result) <= 32)
        throw platform::Error(platform::ErrorCode::Launch, QStringLiteral("Cannot open %1").arg(address));
}

} // namespace forms
