#ifndef PELORIN_PLATFORM_GDIPLUS_H
#define PELORIN_PLATFORM_GDIPLUS_H

#include "decoders.h"
#include "files.h"
#include "picture.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// A decoded picture and the file it was read from, still open, with what
// that file was when it was opened.
struct LoadedPicture : DecodedPicture {
    PictureFile file;
};

// Where pictures come from: their size for picture loading and their
// pixels for the imaging library's bitmaps. Each picture is asked for by
// name, measured first and then perhaps loaded, with the size it will
// probably be drawn at, so a source may decode it reduced (never below
// that size) or have it ready from work done ahead. A name is a file of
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
    virtual void expect(std::shared_ptr<const Folder> folder, const std::vector<QByteArray> &names,
                        QSize frameSize) = 0;

    // The size of the picture in the file `name` (native bytes). Raises
    // Error as openPictureIn (picture.h) and probePicture (decoders.h) do.
    virtual QSize measure(const QByteArray &name) = 0;

    // The picture in the file `name`, decoded, and that file. Raises Error
    // as openPictureIn and decodePicture do.
    virtual LoadedPicture load(const QByteArray &name, QSize drawSize) = 0;
};

// Reads and decodes each picture in this process when it is asked for.
class DirectPictureSource final : public PictureSource {
public:
    void expect(std::shared_ptr<const Folder> folder, const std::vector<QByteArray> &names, QSize frameSize) override;
    QSize measure(const QByteArray &name) override;
    LoadedPicture load(const QByteArray &name, QSize drawSize) override;

private:
    int dirfd() const;
    std::shared_ptr<const Folder> folder_;
};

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
    explicit GdiPlus(PictureSource &source);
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

    // A bitmap decoded from the file `filename` (native bytes, zero
    // terminated) of the picture source's folder. It is decoded for the
    // size of the surface made last, the size it will probably be drawn at.
    Status GdipCreateBitmapFromFile(const char *filename, Image **bitmap);
    Status GdipDisposeImage(Image *image);

    // The file `bitmap` was decoded from, still open, with what it was when
    // it was opened; for as long as the bitmap lives. Empty for null.
    static PictureFile fileOf(const Image *bitmap);

    // Draws the whole of `image` scaled to fill the rectangle exactly
    // (aspect not kept), blended over what the surface holds. Reductions
    // average every source pixel that falls into a target pixel.
    Status GdipDrawImageRect(Graphics *graphics, Image *image, float x, float y, float width, float height);

    // The source of the library's bitmaps, which picture loading shares so
    // that a picture is read and decoded once for both.
    PictureSource &pictures() { return source_; }

    // Why the last call that failed did: for messages and tests.
    QString lastError() const { return lastError_; }

    // Makes every later start-up fail with `status` (Ok again to undo). The
    // imaging library can fail to start on a broken installation; this lets
    // a test make it so.
    void failStartupWith(Status status) { startupFailure_ = status; }

private:
    Status fail(Status status, const QString &why);

    PictureSource &source_;
    int started_ = 0;
    Token nextToken_ = 1;
    Status startupFailure_ = Ok;
    QSize surfaceSize_;
    QString lastError_;
};

} // namespace platform

#endif
