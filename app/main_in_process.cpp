// The program of a build without decoder helpers (PELORIN_WINDOWS_WITHOUT_HELPERS,
// never the default): every picture is decoded in the window's own
// process, so a picture that crashes or hangs a decoder takes the window
// with it. Only for trying the Windows program before its helpers exist.

#include "app/program.h"

int main(int, char *argv[])
{
    platform::DirectPictureSource pictures;
    return runProgram(argv[0], pictures);
}
