/*
 * Draws one picture file onto a canvas and reports how it went. After a successful start-up no
 * step returns early, so the surface, the bitmap and the start-up are each released.
 */
#include "imaging/draw_picture.h"

namespace imaging {

DrawnPicture drawPictureFile(GdiPlus &gdiplus, Canvas &canvas, const platform::NativeName &name)
{
    DrawnPicture drawn;
    GdiPlus::Token gdiplusToken = 0;
    GdiPlus::Graphics *surfaceHandle = nullptr;
    GdiPlus::Image *bitmapHandle = nullptr;

    const GdiPlus::StartupInput input;
    drawn.startup = gdiplus.GdiplusStartup(&gdiplusToken, &input, nullptr);
    if (drawn.startup != GdiPlus::Ok)
        return drawn;
    // Kept apart from drawn.status so that a failed load still gets its surface deleted.
    const GdiPlus::Status surface = gdiplus.GdipCreateFromHDC(canvas.deviceContext(), &surfaceHandle);
    drawn.status =
        surface == GdiPlus::Ok ? gdiplus.GdipCreateBitmapFromFile(platform::nativeChars(name), &bitmapHandle) : surface;
    if (drawn.status == GdiPlus::Ok) {
        canvas.clearImage();
        // The size is taken as pixels, so the canvas must be in Pixels mode: 100 pixels would be
        // 1500 in Twips.
        drawn.status = gdiplus.GdipDrawImageRect(surfaceHandle, bitmapHandle, 0.0f, 0.0f, canvas.scaleWidth(),
                                                 canvas.scaleHeight());
        canvas.refresh();
        // Copied out before the disposal frees the bitmap that holds it.
        drawn.file = GdiPlus::fileOf(bitmapHandle);
        gdiplus.GdipDisposeImage(bitmapHandle);
    }
    if (surface == GdiPlus::Ok)
        gdiplus.GdipDeleteGraphics(surfaceHandle);
    if (drawn.status != GdiPlus::Ok)
        drawn.why = gdiplus.lastError();
    gdiplus.GdiplusShutdown(gdiplusToken);
    return drawn;
}

} // namespace imaging
