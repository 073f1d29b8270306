/*
 * Compares file identities and gives an opened picture's handle its owner.
 */
#include "platform/files.h"

#include "platform/picture_file.h"

namespace platform {

bool FileIdentity::sameContentAs(const FileIdentity &other) const
{
    return sameFile(other) && size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
}

// Takes over the handle: the deleter closes it, then frees the heap copy, so callers must not
// close it themselves.
PictureFile::PictureFile(NativeHandle handle, const FileIdentity &identity)
    : handle_(new NativeHandle(handle),
              [](const NativeHandle *owned) {
                  closeNativeHandle(*owned);
                  delete owned;
              }),
      identity_(identity)
{
}

} // namespace platform
