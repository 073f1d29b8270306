#include "sandbox/helper_process_p.h"

#include "platform/error.h"
#include "sandbox/decoder_protocol.h"
#include "sandbox/helper_job_win_p.h"
#include "sandbox/helper_token_win_p.h"

#include <QStringList>

#include <windows.h>
#include <psapi.h>

#include <vector>

// A helper is this program started suspended with CreateProcessW (as a
// restricted, low-integrity user where the system allows: see
// helper_token_win.cpp) in a job object of its own that bounds its
// memory, lets it start no process and dies with the window's process
// (helper_job_win.cpp), and only then resumed. It inherits two handles by
// an explicit list, its end of the pipe and an event it sets once it has
// started; the pictures' files are duplicated into it one by one as they
// are sent (helper_channel_win.cpp). Its current folder is the system's,
// which any user may read, not the picture folder.

namespace sandbox {

namespace proto = decoder_protocol;

namespace {

// A helper that is asked to stop (its channel closed) and still runs
// after this is killed (milliseconds).
constexpr DWORD kStopWaitMs = 5000;

// What of this process's environment a helper gets: where the system is
// and its folder for temporary files, which the system's own libraries
// look up, and, under Wine, Wine's own settings (its prefix, its loader),
// without which a process it starts finds another installation. Nothing
// else (no token, no user profile, no path) reaches a decoder.
bool passedToHelpers(const QString &name)
{
    static const QStringList passed = {QStringLiteral("SystemRoot"), QStringLiteral("SystemDrive"),
                                       QStringLiteral("windir"), QStringLiteral("TEMP"), QStringLiteral("TMP")};
    return passed.contains(name, Qt::CaseInsensitive) || name.startsWith(QLatin1String("WINE"), Qt::CaseInsensitive);
}

// The helper's environment, with its role and its start event, as a block
// of zero-terminated UTF-16 strings. (The event cannot be a standard
// handle: Wine passes only files and pipes as those.)
std::vector<wchar_t> helperEnvironment(HANDLE startEvent)
{
    std::vector<wchar_t> block;
    if (wchar_t *strings = GetEnvironmentStringsW()) {
        for (const wchar_t *entry = strings; *entry; entry += wcslen(entry) + 1) {
            // A name may begin with "=" (the drives' current folders,
            // "=C:=C:\…"); none of those is passed.
            const QString variable = QString::fromWCharArray(entry);
            const qsizetype equals = variable.indexOf(QLatin1Char('='), 1);
            if (equals > 0 && passedToHelpers(variable.left(equals)))
                block.insert(block.end(), entry, entry + wcslen(entry) + 1);
        }
        FreeEnvironmentStringsW(strings);
    }
    const QString role = QString::fromLatin1(proto::kRoleVariable) + QLatin1Char('=');
    const QString started = QString::fromLatin1(proto::kStartedVariable) + QLatin1Char('=');
    for (const QString &own :
         {role + QString::fromLatin1(proto::kRoleDecoder), started + QString::number(quintptr(startEvent))}) {
        const std::wstring text = own.toStdWString();
        block.insert(block.end(), text.c_str(), text.c_str() + text.size() + 1);
    }
    block.push_back(L'\0');
    return block;
}

} // namespace

struct HelperProcess::State {
    WinHandle job;
    WinHandle process;
    HelperChannel channel; // declared after `process`: it is closed first
    bool killed = false;
};

platform::NativeName thisProgram()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0)
            platform::raiseSystemError(QStringLiteral("Cannot find the program's own file"), platform::NativeName(),
                                       GetLastError());
        if (n < path.size())
            return platform::nativeNameOf(path.data());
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

qint64 filesThisProcessMayOpen()
{
    // Handles are limited only by memory (about 16 million a process).
    return qint64(1) << 24;
}

HelperProcess::HelperProcess() = default;
HelperProcess::HelperProcess(HelperProcess &&) noexcept = default;
HelperProcess &HelperProcess::operator=(HelperProcess &&other) noexcept
{
    stop(true);
    state_ = std::move(other.state_);
    return *this;
}
HelperProcess::~HelperProcess()
{
    stop(true);
}

// A helper serves this many pictures, then a fresh one takes its place
// (and one goes after any picture that failed): a decoder that a picture
// got hold of without failing meets few others.
const int HelperProcess::kPicturesPerHelper = 64;

std::optional<QString> confinementGap()
{
    return std::nullopt;
}

qint64 memoryAvailableBytes()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? qint64(status.ullAvailPhys) : 0;
}

bool HelperProcess::sendPicture(const decoder_protocol::Request &request, platform::NativeHandle file)
{
    return proto::sendRequest(state_->channel, request, file);
}

HelperChannel &HelperProcess::replies()
{
    return state_->channel;
}
void HelperProcess::endPicture() {}
HelperChannel *HelperProcess::events()
{
    return nullptr;
}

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
    WinHandle process;
    WinHandle thread;
};

// The names `program` may be started by, best first. A path of MAX_PATH
// characters or more (a deep folder on a share, in OneDrive, in an
// unpacked archive) is refused as an application name in its plain form:
// it is given in its \\?\ form, which the system takes as it is, and then
// by its short (8.3) name, where the volume keeps those.
std::vector<platform::NativeName> namesToStart(const platform::NativeName &program)
{
    if (program.size() < MAX_PATH)
        return {program};
    std::vector<platform::NativeName> names{platform::exactPath(program)};
    const platform::NativeName exact = names.front();
    if (const DWORD n = GetShortPathNameW(platform::nativeChars(exact), nullptr, 0)) {
        std::vector<wchar_t> shortName(n);
        const DWORD m = GetShortPathNameW(platform::nativeChars(exact), shortName.data(), n);
        if (m > 0 && m < n) {
            const platform::NativeName found = platform::nativeNameOf(shortName.data());
            if (found != exact)
                names.push_back(found);
        }
    }
    return names;
}

// Creates `program` suspended, inheriting `channel` (as its standard
// input) and `startEvent` (named in its environment) and nothing else, as
// `token` (null: this process's user). Returns no process
// when the system refuses, with GetLastError() set.
Started createSuspended(const platform::NativeName &program, HANDLE token, HANDLE job, HANDLE channel,
                        HANDLE startEvent)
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
    wchar_t systemFolder[MAX_PATH + 1] = {};
    const bool known = GetSystemDirectoryW(systemFolder, MAX_PATH) > 0;
    const wchar_t *folder = known ? systemFolder : nullptr;
    PROCESS_INFORMATION started{};
    const auto create = [&](const platform::NativeName &path, DWORD withheld) {
        return token ? CreateProcessAsUserW(token, platform::nativeChars(path), commandLine.data(), nullptr, nullptr,
                                            TRUE, flags & ~withheld, environment.data(), folder, &startup.StartupInfo,
                                            &started)
                     : CreateProcessW(platform::nativeChars(path), commandLine.data(), nullptr, nullptr, TRUE,
                                      flags & ~withheld, environment.data(), folder, &startup.StartupInfo, &started);
    };
    // Breaking away from a job this process is in keeps the helper's own
    // job the only one that bounds it; where that job forbids it, the
    // helper's job is nested in it (Windows 8 and later).
    const auto createAs = [&](const platform::NativeName &path) {
        BOOL made = create(path, 0);
        if (!made && GetLastError() == ERROR_ACCESS_DENIED)
            made = create(path, CREATE_BREAKAWAY_FROM_JOB);
        return made;
    };
    BOOL created = FALSE;
    for (const platform::NativeName &path : namesToStart(program))
        if ((created = createAs(path)) || GetLastError() == ERROR_ACCESS_DENIED)
            break;
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    SetLastError(error);
    if (!created)
        return {};
    return {WinHandle(started.hProcess), WinHandle(started.hThread)};
}

} // namespace

HelperProcess HelperProcess::start(const platform::NativeName &program)
{
    for (;;) {
        const TokenLevel level = startLevel;
        WinHandle token(makeHelperToken(level));
        if (!token.h && level != TokenLevel::Unchanged) {
            startLevel = weaker(level);
            continue;
        }
        WinHandle job = makeJob(program);
        auto [server, client] = makePipe(program);
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        WinHandle startEvent(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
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
        client = WinHandle(); // the helper's now: when it ends, our reads see the pipe closed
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

} // namespace sandbox
