#ifndef PELORIN_SANDBOX_DECODER_HELPER_H
#define PELORIN_SANDBOX_DECODER_HELPER_H

#include <QByteArrayView>
#include <QImage>
#include <QSize>

namespace sandbox {

// True when this process was started as a decoder helper (by DecoderPool).
// A program that hands pictures to helpers calls this first thing in
// main() and, when it is true, runDecoderHelper() instead of anything else.
bool isDecoderHelper();

// One picture as a helper turns it into a frame: probed, then decoded
// into `frameSize` on this one thread, here from bytes in memory where the
// helper reads the file's handle. Returns a null image when the picture
// fails; never raises. Fuzzing runs exactly this.
QImage decodeToFrame(QByteArrayView data, QSize frameSize);

// Called in a helper, once it is locked down, with the first kHookBytes of
// each picture before it is measured; it may raise Error to fail the
// picture. The program passes none: a test binary, which is its own
// helper, passes one to make its helpers misbehave on cue.
using DecodeHook = void (*)(QByteArrayView firstBytes);
inline constexpr qint64 kHookBytes = 4096;

// The decoder helper: locks itself down (no file writes, no new
// processes, no network, bounded memory; helper_lockdown_p.h), then
// answers decode requests on its channel until the other end closes it.
// On Linux it decodes none itself: each picture is decoded in a process
// of its own, forked for it, that holds only that picture's file and the
// channel its replies go on (fork_server_posix.cpp). Returns the
// process's exit status. Never starts the toolkit.
int runDecoderHelper(DecodeHook hook = nullptr);

} // namespace sandbox

#endif
