#ifndef PELORIN_IMAGING_DRAW_PICTURE_H
#define PELORIN_IMAGING_DRAW_PICTURE_H

#include "imaging/canvas.h"
#include "imaging/library.h"
#include "platform/picture_file.h"

#include <QByteArray>
#include <QString>

namespace imaging {

// What drawing one picture file came to.
struct DrawnPicture {
    // Not Ok: the imaging library did not start, and nothing else was done.
    GdiPlus::Status startup = GdiPlus::Ok;
    // Of the surface, the bitmap and the drawing: the first that failed.
    GdiPlus::Status status = GdiPlus::Ok;
    QString why; // the library's reason, when status is not Ok
    // The file the picture was read from, still open, as it was then.
    platform::PictureFile file;
};

// The imaging library's calls for one picture file, in their order:
// start-up, a surface on the canvas's device, the bitmap from the file
// `name` of the picture source's folder, the drawing over the canvas's
// inner size (the canvas filled with its back colour first, so that what
// a picture leaves uncovered shows the background), the canvas refreshed,
// the bitmap disposed, the surface deleted, shut-down. The handles live
// only here. Never raises.
DrawnPicture drawPictureFile(GdiPlus &gdiplus, Canvas &canvas, const platform::NativeName &name);

} // namespace imaging

#endif
