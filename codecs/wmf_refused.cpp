// Metafiles in a Windows build without its metafile player
// (PELORIN_WINDOWS_WITHOUT_HELPERS): every one is refused as no picture we
// can decode, so the run names it and stops, and the file stays as it is.

#include "codecs/decoders.h"

#include "platform/error.h"

namespace platform {

namespace {

[[noreturn]] void refuse()
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("This build of the program cannot play metafiles"));
}

} // namespace

QSize probeWmf(ByteSource &)
{
    refuse();
}

Picture decodeWmf(ByteSource &, QSize)
{
    refuse();
}

} // namespace platform
