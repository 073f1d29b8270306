// Runs the real shrink run over a folder without a window or a display,
// pictures decoded in helper processes as in the program, and prints the
// message box the window would show ("title: text"). For tests that must
// watch or stop the run from outside (fault injection) and for
// measurements.
//
// Usage: shrink_folder [--wait] FOLDER
// --wait: after the scan, print "listed N" and wait for a line on standard
// input before the run, as the window waits for the button while the user
// reads its list.
// Exit status: 0 the run completed, 3 it stopped at a failing entry or
// found the folder busy, 4 the imaging library did not start or the folder
// could not be listed, 2 bad usage.

#include "platform/error.h"
#include "platform/files.h"
#include "sandbox/decoder_helper.h"
#include "sandbox/decoder_pool.h"
#include "tools/headless_run.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    if (sandbox::isDecoderHelper())
        return sandbox::runDecoderHelper();
    const bool wait = argc == 3 && std::strcmp(argv[1], "--wait") == 0;
    if (argc != 2 && !wait) {
        std::fprintf(stderr, "usage: shrink_folder [--wait] FOLDER\n");
        return 2;
    }
    platform::raiseDescriptorLimit();
    sandbox::DecoderPool pictures({QByteArrayLiteral("/proc/self/exe")});
    const auto press = [](const HeadlessRun &listed) {
        std::printf("listed %zu\n", listed.pictures.size());
        std::fflush(stdout);
        char line[16];
        if (!std::fgets(line, sizeof line, stdin)) {
            // No one to press: the run goes on as if pressed.
        }
    };
    try {
        const HeadlessRun run = runHeadless(QFile::encodeName(QString::fromLocal8Bit(argv[argc - 1])), pictures,
                                            wait ? press : std::function<void(const HeadlessRun &)>());
        std::printf("%s: %s\n", qPrintable(run.message.title), qPrintable(run.message.text));
        std::fflush(stdout);
        if (run.outcome.end == shrink::RunOutcome::End::ImagingCannotStart)
            return 4;
        return run.completed() ? 0 : 3;
    } catch (const platform::Error &e) {
        std::printf("Pelorin v1: %s\n", qPrintable(e.text()));
        return 4;
    }
}
