// Runs the real shrink run over a folder without a window or a display,
// pictures decoded in helper processes as in the program, and prints the
// message box the window would show ("title: text"). For tests that must
// watch or stop the run from outside (fault injection) and for
// measurements.
//
// Usage: shrink_folder FOLDER
// Exit status: 0 the run completed, 3 it stopped at a failing entry or
// found the folder busy, 4 the imaging library did not start or the folder
// could not be listed, 2 bad usage.

#include "platform/error.h"
#include "sandbox/decoder_helper.h"
#include "sandbox/decoder_pool.h"
#include "tools/headless_run.h"

#include <QFile>
#include <QString>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (platform::isDecoderHelper())
        return platform::runDecoderHelper();
    if (argc != 2) {
        std::fprintf(stderr, "usage: shrink_folder FOLDER\n");
        return 2;
    }
    platform::DecoderPool pictures({QByteArrayLiteral("/proc/self/exe")});
    try {
        const HeadlessRun run = runHeadless(QFile::encodeName(QString::fromLocal8Bit(argv[1])), pictures);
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
