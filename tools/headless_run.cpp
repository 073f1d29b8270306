/*
 * Scans a folder and runs shrink::shrinkAll over it with plain objects where the window would be.
 * HeadlessWindow ignores the calls that only change the display and hands out an ImageCanvas,
 * which keeps its drawing in a QImage. Pictures, outcome and message gather in one HeadlessRun.
 */
#include "tools/headless_run.h"

#include "codecs/picture.h"
#include "imaging/canvas.h"
#include "imaging/library.h"
#include "shrink/scan.h"

#include <QImage>

namespace {

class ImageCanvas final : public imaging::Canvas {
public:
    // QImage leaves new pixels uninitialised, so the canvas is cleared before anything reads it.
    ImageCanvas() : image_(shrink::kShrunkSize, QImage::Format_RGB32) { clearImage(); }

    void setAutoRedraw(bool) override {}
    void setScaleMode(ScaleMode) override {}
    float scaleWidth() const override { return float(image_.width()); }
    float scaleHeight() const override { return float(image_.height()); }
    QImage *deviceContext() override { return &image_; }
    // The same image as deviceContext() gives, so drawing is kept at once and refresh() has
    // nothing to do.
    const QImage &persistentImage() const override { return image_; }
    void clearImage() override { image_.fill(Qt::white); }
    void refresh() override {}

private:
    QImage image_;
};

class HeadlessWindow final : public shrink::RunTarget {
public:
    void bringShrinkButtonToFront() override {}
    void setMeasuringPicture(const codecs::Picture &) override {}
    imaging::Canvas &canvas() override { return canvas_; }

private:
    ImageCanvas canvas_;
};

} // namespace

HeadlessRun runHeadless(const platform::NativeName &folder, codecs::PictureSource &pictures,
                        const std::function<void(const HeadlessRun &listed)> &beforePress)
{
    HeadlessRun run;
    shrink::FolderScan scan = shrink::scanFolder(folder);
    run.pictures = std::move(scan.pictures);
    if (beforePress)
        beforePress(run);
    HeadlessWindow window;
    imaging::GdiPlus gdiplus(pictures);
    run.outcome = shrink::shrinkAll(run.pictures, window, {folder, gdiplus, scan.folder});
    run.message = messageFor(run.outcome, run.pictures);
    return run;
}
