#include "sandbox/helper_job_win_p.h"

#include "platform/error.h"
#include "sandbox/helper_channel_p.h"
#include "sandbox/helper_lockdown_p.h"

#include <QRandomGenerator>

#include <atomic>

namespace sandbox {

namespace {

// A helper's committed memory: the decode's own needs are as on Linux
// (frame sums of at most 64 MiB, libjpeg's progressive coefficients of at
// most 512 MiB; helper_lockdown.cpp), GDI+ plays a metafile of at most
// kMaxDecodeBytes onto a frame. 1 GiB covers that and stops anything that
// tries to take the machine.
constexpr SIZE_T kHelperMemoryBytes = SIZE_T(1) << 30;
// Each direction of the pipe holds one whole message.
constexpr DWORD kPipeBufferBytes = DWORD(kMaxMessageBytes + 64);

} // namespace

void cannotStart(const platform::NativeName &program, DWORD error)
{
    platform::raiseSystemError(QStringLiteral("Cannot start a decoder"), program, error);
}

// The job a helper runs in: it ends with its last handle (ours, so a
// window's process that dies takes its helpers along), holds one process
// with at most kHelperMemoryBytes, dies on an unhandled exception instead
// of showing the system's error box, and may not touch the desktop, the
// clipboard or system settings.
WinHandle makeJob(const platform::NativeName &program)
{
    WinHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.h)
        cannotStart(program, GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_PROCESS_MEMORY |
                                              JOB_OBJECT_LIMIT_ACTIVE_PROCESS |
                                              JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    limits.BasicLimitInformation.ActiveProcessLimit = 1;
    limits.ProcessMemoryLimit = kHelperMemoryBytes;
    if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        cannotStart(program, GetLastError());
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
    ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                             JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                             JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                             JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_WRITECLIPBOARD;
    SetInformationJobObject(job.h, JobObjectBasicUIRestrictions, &ui, sizeof ui); // a further bound; not needed
    return job;
}

// A pipe no other process can have made first or can join: a name of our
// process id, a counter and 64 random bits, its first and only instance,
// local clients only.
std::pair<WinHandle, WinHandle> makePipe(const platform::NativeName &program)
{
    static std::atomic<unsigned> counter{0};
    const QString name = QStringLiteral("\\\\.\\pipe\\pelorin-decoder-%1-%2-%3")
                             .arg(GetCurrentProcessId())
                             .arg(++counter)
                             .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    const auto wide = reinterpret_cast<const wchar_t *>(name.utf16());
    WinHandle server(
        CreateNamedPipeW(wide, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                         kPipeBufferBytes, kPipeBufferBytes, 0, nullptr));
    if (!server.h)
        cannotStart(program, GetLastError());
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    WinHandle client(CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
    if (!client.h)
        cannotStart(program, GetLastError());
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(client.h, &mode, nullptr, nullptr))
        cannotStart(program, GetLastError());
    return {std::move(server), std::move(client)};
}

QString causeOf(DWORD code)
{
    switch (code) {
    case 0:
        return QString();
    case 3: // what the C runtime's abort() exits with
        return QStringLiteral("Aborted");
    case DWORD(STATUS_ACCESS_VIOLATION):
        return QStringLiteral("access violation");
    case DWORD(STATUS_STACK_OVERFLOW):
        return QStringLiteral("stack overflow");
    case DWORD(STATUS_NO_MEMORY):
    case 0xC000012D: // STATUS_COMMITMENT_LIMIT
        return QStringLiteral("out of memory");
    case 0xC0000409: // STATUS_STACK_BUFFER_OVERRUN, also a fast fail
        return QStringLiteral("stopped by the system");
    case 0xC0000142: // STATUS_DLL_INIT_FAILED
        return QStringLiteral("a library could not start");
    case kCannotStartExitCode:
        return QStringLiteral("the metafile player could not start");
    default:
        return QStringLiteral("exit code 0x%1").arg(code, 8, 16, QLatin1Char('0'));
    }
}

} // namespace sandbox
