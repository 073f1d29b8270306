#include "sandbox/helper_lockdown_p.h"

#include "sandbox/decoder_protocol.h"

#include <QtGlobal>

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <csignal>
#include <cstdlib>

// On Windows most of a helper's bounds are set from outside before it
// runs (helper_process_win.cpp): its job (memory, no process, no desktop
// or clipboard, killed with the window's process) and its restricted,
// low-integrity user. What is left is for the helper itself: never wait
// on an error box, turn off what a hostile picture could use to load code
// that is not the system's, and make sure it can decode as this user
// before it tells the pool it started.

namespace sandbox {

namespace {

void abortQuietly(int)
{
    // abort() as the C runtime does it, without its message box.
    TerminateProcess(GetCurrentProcess(), 3);
}

// Windows 8 and later; a system without the call keeps its defaults.
void setMitigation(PROCESS_MITIGATION_POLICY policy, void *value, size_t bytes)
{
    using Setter = BOOL(WINAPI *)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
    static const auto set = reinterpret_cast<Setter>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessMitigationPolicy")));
    if (set)
        set(policy, value, bytes);
}

} // namespace

void lockDownHelper()
{
    // A fault ends the helper at once (the pool sees its pipe close and
    // fails only that picture) instead of showing a box no one answers.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    std::signal(SIGABRT, abortQuietly);

    // No hooks or AppInit libraries, no libraries from the network or of
    // low integrity (files this helper could have written), no fonts but
    // the system's.
    PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY extensions{};
    extensions.DisableExtensionPoints = 1;
    setMitigation(ProcessExtensionPointDisablePolicy, &extensions, sizeof extensions);
    PROCESS_MITIGATION_IMAGE_LOAD_POLICY images{};
    images.NoRemoteImages = 1;
    images.NoLowMandatoryLabelImages = 1;
    setMitigation(ProcessImageLoadPolicy, &images, sizeof images);
    PROCESS_MITIGATION_FONT_DISABLE_POLICY fonts{};
    fonts.DisableNonSystemFonts = 1;
    setMitigation(ProcessFontDisablePolicy, &fonts, sizeof fonts);

    // The metafile player must start as this user, or the pool is to try
    // a weaker one: a helper that cannot start it ends before it says it
    // started. (GDI+ counts its starts; the decoder's own is the second.)
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok)
        TerminateProcess(GetCurrentProcess(), kCannotStartExitCode);

    // Tell the pool it started: its environment names the pool's start
    // event (helper_process_win.cpp), which it needs no more.
    bool named = false;
    const quintptr started = qEnvironmentVariable(decoder_protocol::kStartedVariable).toULongLong(&named);
    if (named && started) {
        SetEvent(reinterpret_cast<HANDLE>(started));
        CloseHandle(reinterpret_cast<HANDLE>(started));
    }
    qunsetenv(decoder_protocol::kStartedVariable);
}

} // namespace sandbox
