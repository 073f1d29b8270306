#ifndef PELORIN_SHRINK_RUN_H
#define PELORIN_SHRINK_RUN_H

#include "imaging/canvas.h"
#include "forms/desktop.h"
#include "platform/files.h"
#include "imaging/gdiplus.h"
#include "codecs/picture.h"

#include <QByteArray>

namespace shrink {

// A picture that measures this many twips across or down is left as it
// is: with the measuring image's one-pixel border, that is a bitmap of 98
// pixels, the size the run makes.
inline constexpr float kSkipSize = 1500.0f;

// The name a converted entry is saved under: the entry less its last three
// characters, then "bmp". The entries are picture names, whose last three
// characters are ASCII, so the exact bytes of the rest are kept.
platform::FileName outputNameFor(const platform::FileName &entry);

// What the shrink run reads and drives of the window.
class RunTarget {
public:
    virtual ~RunTarget() = default;
    // Ends the pressed look of the shrink button.
    virtual void bringShrinkButtonToFront() = 0;
    // The picture list the folder scan left.
    virtual qsizetype pictureCount() const = 0;
    virtual platform::FileName pictureAt(qsizetype index) const = 0;
    // The hidden measuring image: takes the size of its picture, border
    // included; width and height in twips.
    virtual void setMeasuringPicture(const platform::Picture &picture) = 0;
    virtual float measuringWidth() const = 0;
    virtual float measuringHeight() const = 0;
    // The canvas each picture is drawn on and saved from.
    virtual platform::Canvas &canvas() = 0;
};

// The imaging library's handles, kept by the window from one file to the
// next; each converted file overwrites them.
struct ImagingHandles {
    platform::GdiPlus::Token gdiplusToken = 0;
    platform::GdiPlus::Graphics *surfaceHandle = nullptr;
    platform::GdiPlus::Image *bitmapHandle = nullptr;
};

// What the run works with besides the window.
struct RunContext {
    QByteArray folder; // the picture folder's path, which the run resolves once
    platform::Desktop &desktop;
    platform::GdiPlus &gdiplus;
};

// The shrink run, started by releasing the shrink button: converts every
// listed picture, in list order, into a bitmap of the canvas's inner size
// that replaces it, skipping those that already measure kSkipSize, and
// reports the end. The first entry that fails stops the run with a message
// naming it; the entries before it stay converted, it and those after it
// are untouched. When the imaging library cannot start, the program ends
// (through `context.desktop`). The folder is opened once and locked for the
// run: while another run (another window, another process) holds it, the
// run says so and changes nothing; when its path no longer leads to it,
// the run stops at the entry at hand. Raises only what its own error
// message raises.
void shrinkAll(RunTarget &window, ImagingHandles &handles, const RunContext &context);

} // namespace shrink

#endif
