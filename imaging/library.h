#ifndef PELORIN_IMAGING_LIBRARY_H
#define PELORIN_IMAGING_LIBRARY_H

#include "codecs/picture_source.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace imaging {

// The imaging library: start-up and shut-down, a drawing surface on a
// device context, a bitmap loaded from a file, scaled drawing, and the
// release of both. Calls return a status (Ok is 0) and never raise.
//
// Handles are owned by the library: a surface lives from
// GdipCreateFromHDC to GdipDeleteGraphics, a bitmap from
// GdipCreateBitmapFromFile to GdipDisposeImage. Every call but start-up
// needs the library started.
class GdiPlus {
public:
    using Status = int;
    static constexpr Status Ok = 0;
    static constexpr Status GenericError = 1;
    static constexpr Status InvalidParameter = 2;
    static constexpr Status OutOfMemory = 3;
    static constexpr Status FileNotFound = 10;
    static constexpr Status UnknownImageFormat = 13;
    static constexpr Status GdiplusNotInitialized = 18;

    struct StartupInput {
        std::uint32_t GdiplusVersion = 1; // the only version there is
        void *DebugEventCallback = nullptr;
        int SuppressBackgroundThread = 0;
        int SuppressExternalCodecs = 0;
    };

    struct Graphics; // a drawing surface
    struct Image;    // a bitmap
    using Token = std::uintptr_t;
    // A device context: the image a surface draws into.
    using DeviceContext = QImage *;

    // `source` must outlive the library.
    explicit GdiPlus(codecs::PictureSource &source);
    ~GdiPlus();
    GdiPlus(const GdiPlus &) = delete;
    GdiPlus &operator=(const GdiPlus &) = delete;

    // Starts the library and stores a token for the shut-down in `token`.
    // `output` must be null: no startup output is offered.
    Status GdiplusStartup(Token *token, const StartupInput *input, void *output);
    void GdiplusShutdown(Token token);

    // A surface that draws into `hdc`, in pixels, origin at its top left.
    Status GdipCreateFromHDC(DeviceContext hdc, Graphics **graphics);
    Status GdipDeleteGraphics(Graphics *graphics);

    // A bitmap decoded from the file `filename` (the system's form of its
    // name, zero terminated: bytes on Linux, WCHARs on Windows) of the
    // picture source's folder, at the frame size the source was told.
    Status GdipCreateBitmapFromFile(const platform::NativeChar *filename, Image **bitmap);
    Status GdipDisposeImage(Image *image);

    // The file `bitmap` was decoded from, still open, with what it was when
    // it was opened; for as long as the bitmap lives. Empty for null.
    static platform::PictureFile fileOf(const Image *bitmap);

    // Draws the whole of `image` scaled to fill the rectangle exactly
    // (aspect not kept), blended over what the surface holds. Scaling
    // averages every source pixel by the share of it that falls into a
    // target pixel (scaleImage(), frame_accumulator.h).
    Status GdipDrawImageRect(Graphics *graphics, Image *image, float x, float y, float width, float height);

    // The source of the library's bitmaps, which picture loading shares so
    // that a picture is read and decoded once for both.
    codecs::PictureSource &pictures() { return source_; }

    // Why the last call that failed did: for messages and tests.
    QString lastError() const { return lastError_; }

    // Makes every later start-up fail with `status` (Ok again to undo). The
    // imaging library can fail to start on a broken installation; this lets
    // a test make it so.
    void failStartupWith(Status status) { startupFailure_ = status; }

private:
    Status fail(Status status, const QString &why);

    codecs::PictureSource &source_;
    int started_ = 0;
    Token nextToken_ = 1;
    Status startupFailure_ = Ok;
    QString lastError_;
};

} // namespace imaging

#endif
