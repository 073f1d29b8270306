#include "sandbox/helper_process_p.h"

#include "platform/error.h"
#include "sandbox/decoder_protocol.h"
#include "sandbox/helper_token_win_p.h"

#include <QRandomGenerator>

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <vector>

// A helper is this program started suspended with CreateProcessW (as a
// restricted, low-integrity user where the system allows: see
// helper_token_win.cpp), put in a job object of its own that bounds its
// memory, lets it start no process and dies with the window's process,
// and only then resumed. It inherits one handle, its end of the pipe, by
// an explicit list; the pictures' files are duplicated into it one by one
// as they are sent (helper_channel_win.cpp).

namespace platform {

namespace proto = decoder_protocol;

namespace {

// A helper's committed memory: the decode's own needs are as on Linux
// (frame sums of at most 64 MiB, libjpeg's progressive coefficients of at
// most 512 MiB; helper_lockdown.cpp), GDI+ plays a metafile of at most
// kMaxDecodeBytes onto a frame. 1 GiB covers that and stops anything that
// tries to take the machine.
constexpr SIZE_T kHelperMemoryBytes = SIZE_T(1) << 30;
// Each direction of the pipe holds one whole message.
constexpr DWORD kPipeBufferBytes = DWORD(kMaxMessageBytes + 64);
// A helper that is asked to stop (its channel closed) and still runs
// after this is killed (milliseconds).
constexpr DWORD kStopWaitMs = 5000;

[[noreturn]] void cannotStart(const NativeName &program, DWORD error)
{
    raiseSystemError(QStringLiteral("Cannot start a decoder"), program, error);
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle &&other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle &operator=(Handle &&other) noexcept
    {
        std::swap(h, other.h);
        return *this;
    }
    ~Handle()
    {
        if (h)
            CloseHandle(h);
    }
    HANDLE release() { return std::exchange(h, nullptr); }
};

// The job a helper runs in: it ends with its last handle (ours, so a
// window's process that dies takes its helpers along), holds one process
// with at most kHelperMemoryBytes, dies on an unhandled exception instead
// of showing the system's error box, and may not touch the desktop, the
// clipboard or system settings.
Handle makeJob(const NativeName &program)
{
    Handle job(CreateJobObjectW(nullptr, nullptr));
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
// local clients only. Returns the server end (overlapped, ours) and the
// client end (inheritable, the helper's), both in message mode.
std::pair<Handle, Handle> makePipe(const NativeName &program)
{
    static std::atomic<unsigned> counter{0};
    const QString name = QStringLiteral("\\\\.\\pipe\\pelorin-decoder-%1-%2-%3")
                             .arg(GetCurrentProcessId())
                             .arg(++counter)
                             .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    const auto wide = reinterpret_cast<const wchar_t *>(name.utf16());
    Handle server(CreateNamedPipeW(wide, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   1, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr));
    if (!server.h)
        cannotStart(program, GetLastError());
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle client(CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
    if (!client.h)
        cannotStart(program, GetLastError());
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(client.h, &mode, nullptr, nullptr))
        cannotStart(program, GetLastError());
    return {std::move(server), std::move(client)};
}

// This process's environment with the helper's role and its start event
// set, as a block of zero-terminated UTF-16 strings. (The event cannot be
// a standard handle: Wine passes only files and pipes as those.)
std::vector<wchar_t> helperEnvironment(HANDLE startEvent)
{
    const QString role = QString::fromLatin1(proto::kRoleVariable) + QLatin1Char('=');
    const QString started = QString::fromLatin1(proto::kStartedVariable) + QLatin1Char('=');
    std::vector<wchar_t> block;
    if (wchar_t *strings = GetEnvironmentStringsW()) {
        for (const wchar_t *entry = strings; *entry; entry += wcslen(entry) + 1) {
            const QString variable = QString::fromWCharArray(entry);
            if (!variable.startsWith(role, Qt::CaseInsensitive) && !variable.startsWith(started, Qt::CaseInsensitive))
                block.insert(block.end(), entry, entry + wcslen(entry) + 1);
        }
        FreeEnvironmentStringsW(strings);
    }
    for (const QString &own : {role + QString::fromLatin1(proto::kRoleDecoder),
                               started + QString::number(quintptr(startEvent))}) {
        const std::wstring text = own.toStdWString();
        block.insert(block.end(), text.c_str(), text.c_str() + text.size() + 1);
    }
    block.push_back(L'\0');
    return block;
}

// Why a helper that was not killed here ended, from its exit code.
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
    default:
        return QStringLiteral("exit code 0x%1").arg(code, 8, 16, QLatin1Char('0'));
    }
}

} // namespace

struct HelperProcess::State {
    Handle job;
    Handle process;
    HelperChannel channel; // declared after `process`: it is closed first
    bool killed = false;
};

NativeName thisProgram()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0)
            raiseSystemError(QStringLiteral("Cannot find the program's own file"), NativeName(), GetLastError());
        if (n < path.size())
            return nativeNameOf(path.data());
        path.resize(path.size() * 2);
    }
}

void protectFromHelpers()
{
    // Nothing to do: a helper's restricted, low-integrity token opens no
    // process of ours (the process object grants its access to our user's
    // SID, which a helper's restricting SIDs lack, and its mandatory label
    // keeps lower levels from reading or writing it).
}

HelperProcess::HelperProcess() = default;
HelperProcess::HelperProcess(HelperProcess &&) noexcept = default;
HelperProcess &HelperProcess::operator=(HelperProcess &&other) noexcept
{
    stop(true);
    state_ = std::move(other.state_);
    return *this;
}
HelperProcess::~HelperProcess() { stop(true); }

HelperChannel &HelperProcess::channel() { return state_->channel; }

namespace {

// The token level helpers start with: the strongest, until a helper of it
// is seen to end before it could start (a system that does not let such a
// user load the program's libraries, say); then the next weaker one.
// Once a helper of a level has started, the level holds for the rest of
// the process and helpers are no longer watched while they start.
TokenLevel startLevel = TokenLevel::Restricted;
bool startLevelConfirmed = false;
// How long a helper of an unconfirmed level is watched while it starts
// (milliseconds); one still starting after that is kept, unconfirmed.
constexpr DWORD kStartWatchMs = 5000;

struct Started {
    Handle process;
    Handle thread;
};

// Creates `program` suspended, inheriting `channel` (as its standard
// input) and `startEvent` (named in its environment) and nothing else, as
// `token` (null: this process's user). Returns no process
// when the system refuses, with GetLastError() set.
Started createSuspended(const NativeName &program, HANDLE token, HANDLE job, HANDLE channel, HANDLE startEvent)
{
    // Its handles by an explicit list: nothing else that is inheritable
    // in this process at that moment reaches it.
    SIZE_T listBytes = 0;
    InitializeProcThreadAttributeList(nullptr, 2, 0, &listBytes);
    std::vector<char> listMemory(listBytes);
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!InitializeProcThreadAttributeList(attributes, 2, 0, &listBytes))
        return {};
    HANDLE inherited[] = {channel, startEvent};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        const DWORD error = GetLastError();
        DeleteProcThreadAttributeList(attributes);
        SetLastError(error);
        return {};
    }
    // Born in its job (Windows 10 and later), so that no moment exists in
    // which the window's process could end and leave it behind, suspended
    // outside any job. Older systems refuse the attribute; the caller then
    // puts it in the job before it runs.
    HANDLE jobs[] = {job};
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof jobs, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = channel;
    startup.lpAttributeList = attributes;
    std::vector<wchar_t> environment = helperEnvironment(startEvent);
    // The command line is the program alone, quoted; the helper reads none of it.
    std::wstring commandLine = L"\"" + program.toStdWString() + L"\"";
    const DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                        CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB;
    PROCESS_INFORMATION started{};
    const auto create = [&](DWORD withheld) {
        const wchar_t *path = nativeChars(program);
        return token ? CreateProcessAsUserW(token, path, commandLine.data(), nullptr, nullptr, TRUE, flags & ~withheld,
                                            environment.data(), nullptr, &startup.StartupInfo, &started)
                     : CreateProcessW(path, commandLine.data(), nullptr, nullptr, TRUE, flags & ~withheld,
                                      environment.data(), nullptr, &startup.StartupInfo, &started);
    };
    // Breaking away from a job this process is in keeps the helper's own
    // job the only one that bounds it; where that job forbids it, the
    // helper's job is nested in it (Windows 8 and later).
    BOOL created = create(0);
    if (!created && GetLastError() == ERROR_ACCESS_DENIED)
        created = create(CREATE_BREAKAWAY_FROM_JOB);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    SetLastError(error);
    if (!created)
        return {};
    return {Handle(started.hProcess), Handle(started.hThread)};
}

} // namespace

HelperProcess HelperProcess::start(const NativeName &program)
{
    for (;;) {
        const TokenLevel level = startLevel;
        Handle token(makeHelperToken(level));
        if (!token.h && level != TokenLevel::Unchanged) {
            startLevel = weaker(level);
            continue;
        }
        Handle job = makeJob(program);
        auto [server, client] = makePipe(program);
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        Handle startEvent(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
        if (!startEvent.h)
            cannotStart(program, GetLastError());
        Started started = createSuspended(program, token.h, job.h, client.h, startEvent.h);
        if (!started.process.h) {
            const DWORD error = GetLastError();
            if (level == TokenLevel::Unchanged)
                cannotStart(program, error);
            startLevel = weaker(level);
            continue;
        }
        // Bounded before it runs a single instruction of its own.
        BOOL inJob = FALSE;
        if (!(IsProcessInJob(started.process.h, job.h, &inJob) && inJob) &&
            !AssignProcessToJobObject(job.h, started.process.h)) {
            const DWORD error = GetLastError();
            TerminateProcess(started.process.h, 1);
            cannotStart(program, error);
        }
        client = Handle(); // the helper's now: when it ends, our reads see the pipe closed
        ResumeThread(started.thread.h);
        if (!startLevelConfirmed && level != TokenLevel::Unchanged) {
            HANDLE watched[] = {startEvent.h, started.process.h};
            const DWORD first = WaitForMultipleObjects(2, watched, FALSE, kStartWatchMs);
            if (first == WAIT_OBJECT_0 + 1) { // it ended before it started
                TerminateJobObject(job.h, 1);
                startLevel = weaker(level);
                continue;
            }
            startLevelConfirmed = first == WAIT_OBJECT_0;
        }
        HelperProcess helper;
        helper.state_ = std::make_unique<State>();
        helper.state_->job = std::move(job);
        helper.state_->process = std::move(started.process);
        helper.state_->channel = pipeChannel(server.release(), helper.state_->process.h);
        return helper;
    }
}

TokenLevel helperTokenLevel()
{
    return startLevel;
}

long HelperProcess::peakMemoryKiB() const
{
    if (!state_)
        return 0;
    // The job's count is what its limit holds; where the system keeps
    // none (Wine), the process's own peak of committed memory.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (QueryInformationJobObject(state_->job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr) &&
        limits.PeakProcessMemoryUsed > 0)
        return long(limits.PeakProcessMemoryUsed / 1024);
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(state_->process.h, &counters, sizeof counters))
        return 0;
    return long(counters.PeakPagefileUsage / 1024);
}

std::optional<QString> HelperProcess::stop(bool kill)
{
    if (!state_)
        return std::nullopt;
    State &s = *state_;
    // One that already ended on its own (a crash) says why, killed or not.
    if (kill && WaitForSingleObject(s.process.h, 0) != WAIT_OBJECT_0) {
        s.killed = true;
        TerminateJobObject(s.job.h, 1);
    }
    // Closing our end makes a healthy helper leave its loop and exit.
    s.channel.close();
    if (WaitForSingleObject(s.process.h, kStopWaitMs) != WAIT_OBJECT_0) {
        s.killed = true;
        TerminateJobObject(s.job.h, 1);
        WaitForSingleObject(s.process.h, INFINITE);
    }
    DWORD code = 0;
    const bool known = GetExitCodeProcess(s.process.h, &code);
    const bool killed = s.killed;
    state_.reset(); // the job's last handle: anything left in it ends
    if (!known)
        return std::nullopt;
    return killed ? QString() : causeOf(code);
}

} // namespace platform
