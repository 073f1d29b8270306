#ifndef PELORIN_APP_RUN_MESSAGES_H
#define PELORIN_APP_RUN_MESSAGES_H

#include "forms/desktop.h"
#include "platform/files.h"
#include "shrink/run.h"

#include <QString>

#include <vector>

// The message box that tells how a run over `pictures` ended: its text,
// style and title, exactly as the window shows it. A run ended by closing
// the window tells nothing: its text is empty.
struct RunMessage {
    QString text;
    forms::MessageStyle style;
    QString title;
};
RunMessage messageFor(const shrink::RunOutcome &outcome, const std::vector<platform::FileName> &pictures);

#endif
