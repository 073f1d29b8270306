/*
 * Loads pictures through the picture source and draws them into a QImage with QPainter, reporting
 * failures as status codes. Start-ups are counted: a surface or a bitmap can be created only while
 * the count is above zero, whereas drawing and release check their arguments but not the count. A
 * surface points at the caller's image and a bitmap holds its decoded picture; drawing brings the
 * two together. A failing call leaves its reason in one shared text, which the next failure
 * overwrites.
 */
#include "imaging/library.h"

#include "codecs/frame_accumulator.h"
#include "platform/error.h"
#include "platform/picture_file.h"

#include <QPainter>

#include <cmath>
#include <new>

namespace imaging {

struct GdiPlus::Graphics {
    // Borrowed: deleting the surface leaves the image alone, and the image must outlive the
    // surface.
    QImage *target;
};

struct GdiPlus::Image {
    codecs::LoadedPicture picture;
};

GdiPlus::GdiPlus(codecs::PictureSource &source) : source_(source) {}

GdiPlus::~GdiPlus() = default;

GdiPlus::Status GdiPlus::fail(Status status, const QString &why)
{
    // Success does not clear the text, so a caller can clean up first and read the reason
    // afterwards.
    lastError_ = why;
    return status;
}

GdiPlus::Status GdiPlus::GdiplusStartup(Token *token, const StartupInput *input, void *output)
{
    if (!token || !input || output)
        return fail(InvalidParameter, QStringLiteral("start-up needs a token, an input and no output"));
    if (input->GdiplusVersion != 1)
        return fail(InvalidParameter, QStringLiteral("unknown imaging library version %1").arg(input->GdiplusVersion));
    if (startupFailure_ != Ok)
        return fail(startupFailure_, QStringLiteral("the imaging library cannot start"));
    // A count, so two start-ups need two shut-downs. Tokens begin at 1, which leaves 0 to mean
    // that no start-up happened.
    ++started_;
    *token = nextToken_++;
    return Ok;
}

void GdiPlus::GdiplusShutdown(Token token)
{
    if (token != 0 && started_ > 0)
        --started_;
}

GdiPlus::Status GdiPlus::GdipCreateFromHDC(DeviceContext hdc, Graphics **graphics)
{
    if (started_ == 0)
        return fail(GdiplusNotInitialized, QStringLiteral("the imaging library is not started"));
    if (!hdc || hdc->isNull() || !graphics)
        return fail(InvalidParameter, QStringLiteral("no device to draw on"));
    *graphics = new (std::nothrow) Graphics{hdc};
    if (!*graphics)
        return fail(OutOfMemory, QStringLiteral("out of memory"));
    return Ok;
}

GdiPlus::Status GdiPlus::GdipDeleteGraphics(Graphics *graphics)
{
    if (!graphics)
        return fail(InvalidParameter, QStringLiteral("no surface"));
    delete graphics;
    return Ok;
}

GdiPlus::Status GdiPlus::GdipCreateBitmapFromFile(const platform::NativeChar *filename, Image **bitmap)
{
    if (started_ == 0)
        return fail(GdiplusNotInitialized, QStringLiteral("the imaging library is not started"));
    if (!filename || !bitmap)
        return fail(InvalidParameter, QStringLiteral("no file"));
    *bitmap = nullptr;
    try {
        codecs::LoadedPicture picture = source_.load(platform::nativeNameOf(filename));
        // Turned away here so that a bitmap handle has pixels to draw.
        if (picture.image.isNull())
            return fail(UnknownImageFormat, QStringLiteral("the picture has no pixels"));
        *bitmap = new Image{std::move(picture)};
        return Ok;
    } catch (const platform::Error &e) {
        // Errors other than NotFound and Limit become UnknownImageFormat whatever their cause; the
        // text keeps the detail.
        const Status status = e.code() == platform::ErrorCode::NotFound ? FileNotFound
                              : e.code() == platform::ErrorCode::Limit  ? OutOfMemory
                                                                        : UnknownImageFormat;
        return fail(status, e.text());
    } catch (const std::bad_alloc &) {
        return fail(OutOfMemory, QStringLiteral("out of memory"));
    }
}

platform::PictureFile GdiPlus::fileOf(const Image *bitmap)
{
    return bitmap ? bitmap->picture.file : platform::PictureFile();
}

GdiPlus::Status GdiPlus::GdipDisposeImage(Image *image)
{
    if (!image)
        return fail(InvalidParameter, QStringLiteral("no bitmap"));
    delete image;
    return Ok;
}

GdiPlus::Status GdiPlus::GdipDrawImageRect(Graphics *graphics, Image *image, float x, float y, float width,
                                           float height)
{
    if (!graphics || !image)
        return fail(InvalidParameter, QStringLiteral("nothing to draw or nowhere to draw it"));
    // Negated as a whole so that NaN is refused too, since NaN > 0 is false.
    if (!(width > 0 && height > 0) || !std::isfinite(x) || !std::isfinite(y))
        return fail(InvalidParameter, QStringLiteral("an empty rectangle"));
    // Rounded to whole pixels before the comparison with the source size: 99.6 becomes 100.
    const QSize target(int(std::lround(width)), int(std::lround(height)));
    const QImage &source = image->picture.image;
    // Pictures come decoded to the canvas's size; any other size goes
    // through the decoders' own area averaging, so there is one scaler.
    QImage scaled;
    try {
        // Equal sizes skip the scaler, and the QImage copy shares its pixels instead of
        // duplicating them.
        scaled = source.size() == target ? source : codecs::scaleImage(source, target);
    } catch (const platform::Error &e) {
        return fail(OutOfMemory, e.text());
    }
    if (scaled.isNull())
        return fail(OutOfMemory, QStringLiteral("out of memory"));
    QPainter painter(graphics->target);
    // Transparent pixels let what the target already holds show through.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QPointF(x, y), scaled);
    return Ok;
}

} // namespace imaging
