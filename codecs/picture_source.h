#ifndef PELORIN_CODECS_PICTURE_SOURCE_H
#define PELORIN_CODECS_PICTURE_SOURCE_H

#include "codecs/decoders.h"
#include "platform/files.h"
#include "platform/picture_file.h"

#include <QByteArray>
#include <QSize>

#include <memory>
#include <vector>

namespace codecs {

// A decoded picture and the file it was read from, still open, with what
// that file was when it was opened.
struct LoadedPicture : Picture {
    platform::PictureFile file;
};

// Where pictures come from: their size for picture loading and their
// pixels for the imaging library's bitmaps. Each picture is asked for by
// name, measured first and then perhaps loaded, decoded to the frame size
// the source was told, so a source may have it ready from work done ahead. A name is a file of
// the folder last given to expect(), opened relative to its descriptor
// and never through a link; before any folder is given, a name is a path
// from the working folder.
class PictureSource {
public:
    virtual ~PictureSource() = default;

    // The pictures that will be asked for, in this order, files of
    // `folder`, to be drawn at `frameSize`; a source may start on them now.
    // Each call replaces the last and lets go of what was opened for it, so
    // expect(nullptr, {}, {}) leaves nothing open.
    virtual void expect(std::shared_ptr<const platform::Folder> folder, const std::vector<platform::NativeName> &names,
                        QSize frameSize) = 0;

    // The size of the picture in the file `name` (the system's form of its
    // name). Raises Error as openPictureIn (picture_file.h) and probePicture
    // (decoders.h) do.
    virtual QSize measure(const platform::NativeName &name) = 0;

    // The picture in the file `name`, decoded to the frame size of the last
    // expect() (its own size when that was empty), and that file. Raises
    // Error as openPictureIn and decodePicture do.
    virtual LoadedPicture load(const platform::NativeName &name) = 0;
};

} // namespace codecs

#endif
