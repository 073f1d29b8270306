#ifndef PELORIN_TESTS_SUPPORT_RECORDING_DESKTOP_H
#define PELORIN_TESTS_SUPPORT_RECORDING_DESKTOP_H

#include "forms/desktop.h"
#include "platform/error.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <stdexcept>
#include <vector>

// A desktop that answers every message box at once and records what the
// program asked of it, so a test never blocks on a modal box or starts a
// browser.
class RecordingDesktop final : public forms::Desktop {
public:
    struct Message {
        QString text;
        forms::MessageStyle style;
        QString title;
    };
    struct Launch {
        QString address;
    };
    // Thrown by endProgram() so that a test sees the end and goes on.
    struct ProgramEnded {
        int status;
    };

    std::vector<Message> messages;
    std::vector<Launch> launches;
    bool failLaunches = false;
    // Called while a message box would be open, before it is answered.
    std::function<void(const Message &)> whileShowing;

    void showMessage(const QString &text, forms::MessageStyle style, const QString &title) override
    {
        messages.push_back({text, style, title});
        if (whileShowing)
            whileShowing(messages.back());
    }

    void openAddress(const QString &address) override
    {
        launches.push_back({address});
        if (failLaunches)
            throw platform::Error(platform::ErrorCode::Launch, QStringLiteral("cannot open ") + address);
    }

    [[noreturn]] void endProgram(int status) override { throw ProgramEnded{status}; }
};

#endif
