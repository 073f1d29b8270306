#include "codecs/picture_source.h"

#include "codecs/byte_source.h"

#include <fcntl.h>

namespace platform {

void DirectPictureSource::expect(std::shared_ptr<const Folder> folder, const std::vector<QByteArray> &,
                                 QSize frameSize)
{
    folder_ = std::move(folder);
    frameSize_ = frameSize;
}

int DirectPictureSource::dirfd() const
{
    return folder_ ? folder_->fd() : AT_FDCWD;
}

QSize DirectPictureSource::measure(const QByteArray &name)
{
    const PictureFile file = openPictureIn(dirfd(), name);
    FileByteSource source(file.fd());
    return probePicture(source);
}

LoadedPicture DirectPictureSource::load(const QByteArray &name)
{
    PictureFile file = openPictureIn(dirfd(), name);
    FileByteSource source(file.fd());
    return {decodePicture(source, frameSize_), std::move(file)};
}

} // namespace platform
