#ifndef PELORIN_TESTS_SUPPORT_DIRECT_PICTURE_SOURCE_H
#define PELORIN_TESTS_SUPPORT_DIRECT_PICTURE_SOURCE_H

#include "codecs/byte_source.h"
#include "codecs/decoders.h"
#include "codecs/picture_source.h"
#include "platform/picture_file.h"

#include <QSize>

#include <memory>
#include <utility>
#include <vector>

namespace fixtures {

// A picture source that reads and decodes each picture in the test's own
// process when it is asked for: the window's tests draw pictures without
// helper processes. Raises Error as platform::openPictureIn and the
// decoders do.
class DirectPictureSource final : public codecs::PictureSource {
public:
    void expect(std::shared_ptr<const platform::Folder> folder, const std::vector<platform::NativeName> &,
                QSize frameSize) override
    {
        folder_ = std::move(folder);
        frameSize_ = frameSize;
    }

    QSize measure(const platform::NativeName &name) override
    {
        const platform::PictureFile file = platform::openPictureIn(folder_.get(), name);
        codecs::FileByteSource source(file.handle());
        return codecs::probePicture(source);
    }

    codecs::LoadedPicture load(const platform::NativeName &name) override
    {
        platform::PictureFile file = platform::openPictureIn(folder_.get(), name);
        codecs::FileByteSource source(file.handle());
        return {codecs::decodePicture(source, frameSize_), std::move(file)};
    }

private:
    std::shared_ptr<const platform::Folder> folder_;
    QSize frameSize_;
};

} // namespace fixtures

#endif
