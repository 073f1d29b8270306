#ifndef PELORIN_APP_PROGRAM_H
#define PELORIN_APP_PROGRAM_H

#include "codecs/picture_source.h"

// The window's program once it knows where its pictures come from: starts
// the toolkit without any of the command line, builds Form1 for the
// program's own folder, runs its Load event (the folder scan), shows it at
// the centre of the screen and runs the event loop. `programName` is
// argv[0]; `pictures` must outlive the call. Returns the exit status.
int runProgram(char *programName, codecs::PictureSource &pictures);

#endif
