/*
 * Serves pictures without working ahead: expect() only records the folder and frame size, and each
 * measure() or load() opens the file anew.
 */
#include "codecs/picture_source.h"

#include "codecs/byte_source.h"

namespace platform {

void DirectPictureSource::expect(std::shared_ptr<const Folder> folder, const std::vector<NativeName> &,
                                 QSize frameSize)
{
    folder_ = std::move(folder);
    frameSize_ = frameSize;
}

QSize DirectPictureSource::measure(const NativeName &name)
{
    const PictureFile file = openPictureIn(folder_.get(), name);
    FileByteSource source(file.handle());
    return probePicture(source);
}

LoadedPicture DirectPictureSource::load(const NativeName &name)
{
    PictureFile file = openPictureIn(folder_.get(), name);
    FileByteSource source(file.handle());
    // Braced initialisers run left to right, so decoding through the handle is finished before the
    // file is moved into the result.
    return {decodePicture(source, frameSize_), std::move(file)};
}

} // namespace platform
