#include "run.h"

#include "platform/bitmap_committer.h"
#include "platform/bitmap_output.h"
#include "platform/error.h"

namespace shrink {

namespace {

using platform::GdiPlus;

void convertEntry(RunTarget &window, ImagingHandles &handles, const RunContext &context, qsizetype index,
                  platform::BitmapCommitter &committer)
{
    const platform::FileName entry = window.pictureAt(index);
    const QByteArray path = platform::fullPath(context.folder, entry);

    window.setMeasuringPicture(platform::Picture{context.gdiplus.pictures().measure(path), QImage()});
    if (window.measuringWidth() == kSkipSize || window.measuringHeight() == kSkipSize)
        return;

    platform::Canvas &canvas = window.canvas();
    canvas.setAutoRedraw(true);
    canvas.setScaleMode(platform::Canvas::ScaleMode::Pixels);

    GdiPlus &gdi = context.gdiplus;
    const GdiPlus::StartupInput input;
    if (gdi.GdiplusStartup(&handles.gdiplusToken, &input, nullptr) != GdiPlus::Ok) {
        committer.finish(); // the entries before this one stay converted
        context.desktop.showMessage(QStringLiteral("圖形縮小時˙發生錯誤！"), platform::MessageStyle::Critical,
                                    QStringLiteral("縮圖錯誤"));
        context.desktop.endProgram(1);
    }
    const GdiPlus::Status surface = gdi.GdipCreateFromHDC(canvas.deviceContext(), &handles.surfaceHandle);
    GdiPlus::Status status =
        surface == GdiPlus::Ok ? gdi.GdipCreateBitmapFromFile(path.constData(), &handles.bitmapHandle) : surface;
    const bool loaded = status == GdiPlus::Ok;
    if (loaded) {
        // A picture that leaves pixels uncovered (a transparent GIF, a
        // metafile that paints only part of its frame) must show the
        // background there, not the picture drawn before it.
        canvas.clearImage();
        status = gdi.GdipDrawImageRect(handles.surfaceHandle, handles.bitmapHandle, 0.0f, 0.0f, canvas.scaleWidth(),
                                       canvas.scaleHeight());
        canvas.refresh();
        gdi.GdipDisposeImage(handles.bitmapHandle);
    }
    if (surface == GdiPlus::Ok)
        gdi.GdipDeleteGraphics(handles.surfaceHandle);
    const QString why = gdi.lastError();
    gdi.GdiplusShutdown(handles.gdiplusToken);
    // A picture the imaging library could not read or draw would be saved
    // as whatever the canvas held before: it is this file's error instead.
    if (status != GdiPlus::Ok)
        throw platform::Error(platform::ErrorCode::NotAPicture, why);

    // Saved in the background, in list order; the next picture is drawn
    // meanwhile.
    committer.add(index, context.folder, entry, outputNameFor(entry), canvas.persistentImage());
}

} // namespace

platform::FileName outputNameFor(const platform::FileName &entry)
{
    return {entry.bytes.chopped(qMin<qsizetype>(3, entry.bytes.size())) + "bmp",
            entry.text.chopped(qMin<qsizetype>(3, entry.text.size())) + QStringLiteral("bmp")};
}

void shrinkAll(RunTarget &window, ImagingHandles &handles, const RunContext &context)
{
    window.bringShrinkButtonToFront();
    qsizetype index = 0;
    platform::BitmapCommitter committer;
    try {
        // Temporary files of a run that was stopped part-way are of no use.
        platform::removeLeftovers(context.folder);
        const qsizetype last = window.pictureCount() - 1;
        // Let the picture source work ahead on the list, in its order.
        std::vector<QByteArray> paths;
        for (qsizetype i = 0; i <= last; ++i)
            paths.push_back(platform::fullPath(context.folder, window.pictureAt(i)));
        context.gdiplus.pictures().expect(paths, window.canvas().persistentImage().size());
        for (index = 0; index <= last && !committer.failure(); ++index)
            convertEntry(window, handles, context, index, committer);
        if (const auto failed = committer.finish())
            throw failed->error;
        context.desktop.showMessage(QStringLiteral("完成資料夾內，所有圖形縮小"), platform::MessageStyle::Information,
                                    QStringLiteral("完成提示"));
    } catch (const std::exception &) {
        // The entries before the failing one are saved before it is named;
        // when saving one of them failed, that one is the failing entry.
        if (const auto failed = committer.finish())
            index = qMin(index, failed->index);
        const platform::FileName entry = window.pictureAt(index);
        context.desktop.showMessage(QStringLiteral("圖形轉換到 [ ") + entry.text +
                                        QStringLiteral(" ] 出現錯誤，請確定此圖形是否故障"),
                                    platform::MessageStyle::Exclamation, QStringLiteral("圖形錯誤提示"));
    }
}

} // namespace shrink
