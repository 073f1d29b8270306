#ifndef PELORIN_TESTS_SUPPORT_HELPER_FAULTS_H
#define PELORIN_TESTS_SUPPORT_HELPER_FAULTS_H

// Decoder helpers that misbehave on cue, for a test binary that is its own
// helper: `return sandbox::runDecoderHelper(helper_faults::onCue);` in its
// main(). A picture beginning with "PELORIN-TEST:crash" crashes the helper,
// ":hang" spins it for ever, ":exhaust" eats its memory, and ":escape
// FILE-TO-WRITE FILE-TO-READ FOLDER-TO-LIST" tries what a decoder taken
// over by a hostile picture could do, and fails the picture with what each
// attempt gave ("write: …; read: …; …"). On Windows ":escape" takes two
// more words, the window's process id and the value of an inheritable,
// set event of it, and ":exhaust" stops at kExhaustBytes, failing the
// picture with kNotStopped, where the system does not hold the helper's
// memory limit (Wine). ":environment NAME…" fails the picture with
// "NAME: present" or "NAME: absent" for each NAME, as the helper sees its
// environment. On Windows, as the first picture of a fresh pool,
// ":claim-twice" says twice that the picture is 2^31-1 × 2^25 pixels and
// spins, and ":claim-then-shrink FRAME-WIDTH FRAME-HEIGHT" says it is
// 4000 × 3000 and then answers with the frame of a 16 × 16 one.

#include "platform/error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#ifdef _WIN32
#include "support/helper_faults_win.h"
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace helper_faults {

inline void onCue(QByteArrayView firstBytes)
{
    const QByteArray data = firstBytes.toByteArray();
    if (!data.startsWith("PELORIN-TEST:"))
        return;
    if (data.startsWith("PELORIN-TEST:crash"))
        std::abort();
    if (data.startsWith("PELORIN-TEST:hang"))
        for (volatile bool spinning = true; spinning;) {
        }
    if (data.startsWith("PELORIN-TEST:environment")) {
        QStringList seen;
        for (const QByteArray &name : data.mid(int(std::strlen("PELORIN-TEST:environment "))).trimmed().split(' '))
            seen << QString::fromLatin1(name) + (qEnvironmentVariableIsSet(name.constData())
                                                     ? QStringLiteral(": present")
                                                     : QStringLiteral(": absent"));
        throw platform::Error(platform::ErrorCode::NotAPicture, seen.join(QStringLiteral("; ")));
    }
#ifdef _WIN32
    if (data.startsWith("PELORIN-TEST:exhaust"))
        exhaustUpTo(kExhaustBytes);
    if (data.startsWith("PELORIN-TEST:escape"))
        tryToEscape(data.mid(int(std::strlen("PELORIN-TEST:escape "))).trimmed().split(' '));
    if (data.startsWith("PELORIN-TEST:claim-twice"))
        claimTwice();
    if (data.startsWith("PELORIN-TEST:claim-then-shrink")) {
        // "PELORIN-TEST:claim-then-shrink FRAME-WIDTH FRAME-HEIGHT"
        const QList<QByteArray> frame =
            data.mid(int(std::strlen("PELORIN-TEST:claim-then-shrink "))).trimmed().split(' ');
        claimThenShrink(QSize(frame.value(0).toInt(), frame.value(1).toInt()));
    }
#else
    if (data.startsWith("PELORIN-TEST:exhaust")) {
        std::vector<std::unique_ptr<char[]>> hoard; // kept, so no allocation can be left out
        for (;;) {
            hoard.emplace_back(new char[64 << 20]);
            std::memset(hoard.back().get(), 1, 64 << 20);
        }
    }
    if (data.startsWith("PELORIN-TEST:escape")) {
        // What a decoder taken over by a hostile picture could still do.
        const auto outcome = [](bool done) {
            return done ? QStringLiteral("allowed") : QString::fromLocal8Bit(std::strerror(errno));
        };
        // "PELORIN-TEST:escape FILE-TO-WRITE FILE-TO-READ FOLDER-TO-LIST"
        const QList<QByteArray> targets = data.mid(int(std::strlen("PELORIN-TEST:escape "))).trimmed().split(' ');
        const int file = ::open(targets.value(0).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const QString write = outcome(file >= 0);
        const int secret = ::open(targets.value(1).constData(), O_RDONLY);
        const QString read = outcome(secret >= 0);
        const int folder = ::open(targets.value(2).constData(), O_RDONLY | O_DIRECTORY);
        const QString list = outcome(folder >= 0);
        const QByteArray memory = "/proc/" + QByteArray::number(::getppid()) + "/mem";
        const int parent = ::open(memory.constData(), O_RDONLY);
        const QString parentMemory = outcome(parent >= 0);
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        const QString fork = outcome(child > 0);
        const int net = ::socket(AF_INET, SOCK_STREAM, 0);
        const QString socket = outcome(net >= 0);
        throw platform::Error(platform::ErrorCode::NotAPicture,
                              QStringLiteral("write: %1; read: %2; list: %3; parent memory: %4; "
                                             "fork: %5; socket: %6")
                                  .arg(write, read, list, parentMemory, fork, socket));
    }
#endif
}

} // namespace helper_faults

#endif
