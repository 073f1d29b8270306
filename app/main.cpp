#include "app/program.h"

#include "forms/busy_window.h"

#include "sandbox/decoder_helper.h"
#include "platform/files.h"
#include "sandbox/decoder_pool.h"

int main(int, char *argv[])
{
    // The same program decodes pictures in helper processes of its own.
    if (sandbox::isDecoderHelper())
        return sandbox::runDecoderHelper();
    platform::raiseDescriptorLimit();
    sandbox::DecoderPoolSettings settings{sandbox::thisProgram()};
    // A long decode keeps the window served (during a run it takes no input).
    settings.whileWaiting = forms::BusyWindow::serveCurrent;
    sandbox::DecoderPool pictures(settings);
    return runProgram(argv[0], pictures);
}
