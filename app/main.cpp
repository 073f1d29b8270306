#include "app/program.h"

#include "sandbox/decoder_helper.h"
#include "platform/files.h"
#include "sandbox/decoder_pool.h"

int main(int, char *argv[])
{
    // The same program decodes pictures in helper processes of its own.
    if (platform::isDecoderHelper())
        return platform::runDecoderHelper();
    platform::raiseDescriptorLimit();
    platform::DecoderPool pictures({platform::thisProgram()});
    return runProgram(argv[0], pictures);
}
