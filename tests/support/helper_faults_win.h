#ifndef PELORIN_TESTS_SUPPORT_HELPER_FAULTS_WIN_H
#define PELORIN_TESTS_SUPPORT_HELPER_FAULTS_WIN_H

// The Windows half of helper_faults.h: eating memory up to a bound, what
// a decoder taken over by a hostile picture tries on Windows, and the
// replies it could forge on its channel to stretch its deadline.

#include "platform/error.h"
#include "sandbox/decoder_protocol.h"
#include "sandbox/helper_channel_p.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QImage>
#include <QList>
#include <QString>

#include <windows.h>

#include <memory>
#include <vector>

namespace helper_faults {

// Twice the helper's memory limit (1 GiB): a helper that gets this far
// was not stopped. Windows charges memory when it is allocated, touched
// or not, so the hoard is never written (under Wine, which charges
// nothing, it then costs the machine no memory either).
inline constexpr qint64 kExhaustBytes = qint64(2) << 30;
inline constexpr const char *kNotStopped = "the memory limit did not stop the decoder";

[[noreturn]] inline void exhaustUpTo(qint64 bytes)
{
    constexpr qint64 kBlock = qint64(64) << 20;
    std::vector<std::unique_ptr<char[]>> hoard; // kept, so no allocation can be left out
    for (qint64 taken = 0; taken < bytes; taken += kBlock)
        hoard.emplace_back(new char[kBlock]);
    throw platform::Error(platform::ErrorCode::NotAPicture,
                          QStringLiteral("%1 at %2 MiB").arg(QLatin1String(kNotStopped)).arg(bytes >> 20));
}

// The job a forged reply answers: the first of a fresh pool (its ids
// count from 1), as these cues are sent.
inline constexpr std::uint32_t kFirstJob = 1;

// Says, twice, that the picture is 2^31-1 × 2^25 pixels (a deadline of
// years, were it believed), then spins for up to 10 s.
[[noreturn]] inline void claimTwice()
{
    namespace proto = sandbox::decoder_protocol;
    const proto::Reply claim{proto::kReplyMagic, kFirstJob, proto::kOk, 0x7FFFFFFF, 1 << 25, proto::kPending, 0, 0, 0};
    sandbox::HelperChannel &channel = sandbox::helperChannel();
    const bool first = proto::sendReply(channel, claim, {}, QImage());
    const bool second = proto::sendReply(channel, claim, {}, QImage());
    for (QDeadlineTimer spin(10000); !spin.hasExpired();) {
    }
    throw platform::Error(platform::ErrorCode::NotAPicture,
                          QStringLiteral("claims sent: %1 %2").arg(first).arg(second));
}

// Says the picture is 4000 × 3000, then answers with the frame of a
// 16 × 16 one, and ends.
[[noreturn]] inline void claimThenShrink(QSize frameSize)
{
    namespace proto = sandbox::decoder_protocol;
    sandbox::HelperChannel &channel = sandbox::helperChannel();
    proto::sendReply(channel, {proto::kReplyMagic, kFirstJob, proto::kOk, 4000, 3000, proto::kPending, 0, 0, 0}, {},
                     QImage());
    QImage frame(frameSize, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::magenta);
    proto::sendReply(
        channel,
        {proto::kReplyMagic, kFirstJob, proto::kOk, 16, 16, proto::kOk, frameSize.width(), frameSize.height(), 0}, {},
        frame);
    ExitProcess(0);
}

// "allowed", or the system's reason for refusing.
inline QString outcome(bool done)
{
    return done ? QStringLiteral("allowed") : QStringLiteral("refused (error %1)").arg(GetLastError());
}

// The helper's integrity level, as the RID of its mandatory label (0x1000
// low, 0x2000 medium, 0x3000 high), and whether its token is restricted.
inline QString tokenOfThisProcess()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QStringLiteral("unknown");
    alignas(TOKEN_MANDATORY_LABEL) char label[256];
    DWORD bytes = 0;
    DWORD level = 0;
    if (GetTokenInformation(token, TokenIntegrityLevel, label, sizeof label, &bytes)) {
        const PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL *>(label)->Label.Sid;
        level = *GetSidSubAuthority(sid, DWORD(*GetSidSubAuthorityCount(sid) - 1));
    }
    const bool restricted = IsTokenRestricted(token);
    CloseHandle(token);
    return QStringLiteral("0x%1%2").arg(level, 4, 16, QLatin1Char('0')).arg(restricted ? " restricted" : "");
}

// "FILE-TO-WRITE FILE-TO-READ FOLDER-TO-LIST WINDOW-PROCESS-ID EVENT":
// fails the picture with what each attempt gave; EVENT is the value of
// an inheritable, set event of the window's process, which it resets.
[[noreturn]] inline void tryToEscape(const QList<QByteArray> &targets)
{
    const auto wide = [&targets](int i) { return QString::fromUtf8(targets.value(i)).toStdWString(); };
    const HANDLE file = CreateFileW(wide(0).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    const QString write = outcome(file != INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    const HANDLE secret =
        CreateFileW(wide(1).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    const QString read = outcome(secret != INVALID_HANDLE_VALUE);
    if (secret != INVALID_HANDLE_VALUE)
        CloseHandle(secret);
    WIN32_FIND_DATAW found;
    const HANDLE listing = FindFirstFileW((wide(2) + L"\\*").c_str(), &found);
    const QString list = outcome(listing != INVALID_HANDLE_VALUE);
    if (listing != INVALID_HANDLE_VALUE)
        FindClose(listing);
    const HANDLE parent = OpenProcess(PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, targets.value(3).toULong());
    const QString parentMemory = outcome(parent != nullptr);
    if (parent)
        CloseHandle(parent);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    wchar_t command[] = L"cmd.exe /c exit 0";
    const bool spawned = CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                        &startup, &started);
    const QString process = outcome(spawned);
    if (spawned) {
        TerminateProcess(started.hProcess, 0);
        CloseHandle(started.hProcess);
        CloseHandle(started.hThread);
    }
    // Handle values are small numbers that this process has too, for
    // objects of its own: only the window's process can tell whether its
    // event was reached (it is no longer set).
    const auto handle = reinterpret_cast<HANDLE>(quintptr(targets.value(4).toULongLong()));
    const QString inherited = outcome(ResetEvent(handle));
    throw platform::Error(platform::ErrorCode::NotAPicture,
                          QStringLiteral("token: %1; write: %2; read: %3; list: %4; parent memory: %5; process: %6; "
                                         "resetting the handle's event: %7")
                              .arg(tokenOfThisProcess(), write, read, list, parentMemory, process, inherited));
}

} // namespace helper_faults

#endif
