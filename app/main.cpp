#include "app/program.h"

#include "forms/busy_window.h"

#include "sandbox/decoder_helper.h"
#include "platform/files.h"
#include "sandbox/decoder_pool.h"

int main(int, char *argv[])
{
    // The same program decodes pictures in helper processes of its own.
    if (platform::isDecoderHelper())
        return platform::runDecoderHelper();
    platform::raiseDescriptorLimit();
    platform::DecoderPoolSettings settings{platform::thisProgram()};
    // A long decode keeps the window served (during a run it takes no input).
    settings.whileWaiting = platform::BusyWindow::serveCurrent;
    platform::DecoderPool pictures(settings);
    return runProgram(argv[0], pictures);
}
