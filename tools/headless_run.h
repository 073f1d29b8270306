#ifndef PELORIN_TOOLS_HEADLESS_RUN_H
#define PELORIN_TOOLS_HEADLESS_RUN_H

// The shrink run over a folder without a window, for the tools that watch
// or time it from outside (shrink_folder, the benchmark): the folder scan,
// then the run itself, on a plain image of the canvas's inner size filled
// with white (the canvas's back colour) in place of the window.

#include "app/run_messages.h"
#include "codecs/picture_source.h"
#include "platform/files.h"
#include "shrink/run.h"

#include <QByteArray>

#include <functional>
#include <vector>

struct HeadlessRun {
    std::vector<platform::FileName> pictures; // what the scan found
    shrink::RunOutcome outcome;
    RunMessage message; // what the window would show

    bool completed() const { return outcome.end == shrink::RunOutcome::End::Completed; }
};

// Scans `folder` (raising platform::Error when it cannot be listed) and
// runs over what it found, with pictures from `pictures`. `beforePress`,
// when given, is called between the two, where a user reads the list.
HeadlessRun runHeadless(const platform::NativeName &folder, codecs::PictureSource &pictures,
                        const std::function<void(const HeadlessRun &listed)> &beforePress = {});

#endif
