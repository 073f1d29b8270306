#ifndef PELORIN_SHRINK_RUN_H
#define PELORIN_SHRINK_RUN_H

#include "imaging/canvas.h"
#include "platform/files.h"
#include "imaging/library.h"
#include "codecs/picture.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <optional>
#include <vector>

namespace shrink {

// The side, in pixels, of the bitmaps the run makes: the canvas's inner
// size at 96 dots per inch (1500 twips less its one-pixel border). The
// frame the helpers decode to and the skip rule follow from it.
inline constexpr int kShrunkPixels = 98;
inline constexpr QSize kShrunkSize{kShrunkPixels, kShrunkPixels};

// True for a picture the run leaves as it is: one of kShrunkPixels across
// or down, which the measuring image, its border counting, shows as
// exactly 1500 twips. A bitmap of an earlier run is one.
bool isAlreadyShrunk(QSize picture);

// The name a converted entry is saved under: the entry less its last three
// characters, then "bmp". The entries are picture names, whose last three
// characters are ASCII, so the exact bytes of the rest are kept.
platform::FileName outputNameFor(const platform::FileName &entry);

// What the shrink run drives of the window.
class RunTarget {
public:
    virtual ~RunTarget() = default;
    // Ends the pressed look of the shrink button.
    virtual void bringShrinkButtonToFront() = 0;
    // The hidden measuring image: takes the size of its picture.
    virtual void setMeasuringPicture(const codecs::Picture &picture) = 0;
    // The canvas each picture is drawn on and saved from.
    virtual imaging::Canvas &canvas() = 0;
    // Called between two pictures: lets the window paint and answer the
    // system, taking no input. Returns false when the user asked to close
    // the window meanwhile, which ends the run there. The default serves
    // nothing and never asks to stop.
    virtual bool keepWindowAlive() { return true; }
};

// What the run works with besides the window.
struct RunContext {
    platform::NativeName folder; // the picture folder's path, which the run resolves once
    imaging::GdiPlus &gdiplus;
    // The folder the list was made in (FolderScan::folder); when given, a
    // folder now at the path that is not that one stops the run before
    // anything changes.
    std::optional<platform::FileIdentity> listedFolder = std::nullopt;
};

// How a run ended, for the window to tell the user.
struct RunOutcome {
    enum class End {
        Completed,          // every entry converted or skipped
        Stopped,            // `entry` failed: it and those after it are untouched
        FolderBusy,         // another run holds the folder; nothing changed
        ImagingCannotStart, // the imaging library did not start at `entry`
        Closed,             // the window asked to close: every entry before `entry` was done, none from it on
    };
    End end = End::Completed;
    qsizetype entry = -1;
    QString reason; // why `entry` failed, for the log
};

// The shrink run, started by releasing the shrink button: converts every
// picture of `pictures` (file names of the folder, in list order) into a
// bitmap of kShrunkSize that replaces it, skipping those already shrunk.
// The first entry that fails stops the run; the entries before it stay
// converted, it and those after it are untouched, and why it failed goes
// to the log (category "pelorin.shrink"). The folder is opened once and
// locked for the run: while another run (another window, another process)
// holds it, nothing changes; when it is not the folder that was listed, the
// run stops at the first entry before anything changes; when its path no
// longer leads to it, the run stops at the entry at hand. After each entry
// the window is kept alive (RunTarget::keepWindowAlive()); when it asks to
// close, the run ends there as if the list ended, that entry's bitmap
// saved. Never raises.
RunOutcome shrinkAll(const std::vector<platform::FileName> &pictures, RunTarget &window, const RunContext &context);

} // namespace shrink

#endif
