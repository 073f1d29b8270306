#include "run.h"

#include "storage/bitmap_committer.h"
#include "storage/bitmap_output.h"
#include "platform/error.h"

#include <QLoggingCategory>

namespace shrink {

namespace {

// Why a picture failed, for a user who started the program from a
// terminal: the message box names the picture, this says why.
Q_LOGGING_CATEGORY(lcShrink, "pelorin.shrink")

using platform::GdiPlus;

// Everything the run does to the folder goes through this one open
// descriptor of it; the pictures are asked for by their names in it.
void convertEntry(RunTarget &window, ImagingHandles &handles, const RunContext &context,
                  const std::shared_ptr<const platform::Folder> &folder, qsizetype index,
                  platform::BitmapCommitter &committer)
{
    const platform::FileName entry = window.pictureAt(index);
    const QByteArray &name = entry.bytes;

    window.setMeasuringPicture(platform::Picture{context.gdiplus.pictures().measure(name), QImage()});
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
        surface == GdiPlus::Ok ? gdi.GdipCreateBitmapFromFile(name.constData(), &handles.bitmapHandle) : surface;
    const bool loaded = status == GdiPlus::Ok;
    // The file the picture was read from, as it was then: its source is
    // removed only if it is still that very file.
    platform::PictureFile decoded;
    if (loaded) {
        // A picture that leaves pixels uncovered (a transparent GIF, a
        // metafile that paints only part of its frame) must show the
        // background there, not the picture drawn before it.
        canvas.clearImage();
        status = gdi.GdipDrawImageRect(handles.surfaceHandle, handles.bitmapHandle, 0.0f, 0.0f, canvas.scaleWidth(),
                                       canvas.scaleHeight());
        canvas.refresh();
        decoded = GdiPlus::fileOf(handles.bitmapHandle);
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
    committer.add(index, folder, entry, outputNameFor(entry), canvas.persistentImage(), decoded);
}

// The error block: names the entry at `index`, which failed because of
// `why`.
void showEntryError(RunTarget &window, const RunContext &context, qsizetype index, const QString &why)
{
    const platform::FileName entry = window.pictureAt(index);
    qCWarning(lcShrink).noquote() << entry.text + QStringLiteral(" could not be converted: ") + why;
    context.desktop.showMessage(QStringLiteral("圖形轉換到 [ ") + entry.text +
                                    QStringLiteral(" ] 出現錯誤，請確定此圖形是否故障"),
                                platform::MessageStyle::Exclamation, QStringLiteral("圖形錯誤提示"));
}

void showCompletion(const RunContext &context)
{
    context.desktop.showMessage(QStringLiteral("完成資料夾內，所有圖形縮小"), platform::MessageStyle::Information,
                                QStringLiteral("完成提示"));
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
    const qsizetype last = window.pictureCount() - 1;
    if (last < 0) {
        showCompletion(context);
        return;
    }
    // The folder is opened once, its path resolved this once; a folder
    // that cannot be opened is the first entry's error.
    std::shared_ptr<platform::Folder> folder;
    platform::FolderLock lock;
    try {
        folder = platform::Folder::open(context.folder);
        lock = folder->lockForRun();
    } catch (const std::exception &e) {
        showEntryError(window, context, 0, QString::fromUtf8(e.what()));
        return;
    }
    // Another run on this folder (a second window, say) would judge the
    // names this one is changing: it must end first.
    if (!lock) {
        context.desktop.showMessage(QStringLiteral("另一個視窗正在縮小此資料夾內的圖形，請稍後再試"),
                                    platform::MessageStyle::Exclamation, QStringLiteral("圖形錯誤提示"));
        return;
    }
    platform::PictureSource &pictures = context.gdiplus.pictures();
    qsizetype index = 0;
    {
        platform::BitmapCommitter committer; // finishes before the lock goes
        try {
            // What a run that was stopped part-way left out of sight.
            platform::removeLeftovers(*folder);
            // Let the picture source work ahead on the list, in its order.
            std::vector<QByteArray> names;
            for (qsizetype i = 0; i <= last; ++i)
                names.push_back(window.pictureAt(i).bytes);
            pictures.expect(folder, names, window.canvas().persistentImage().size());
            for (index = 0; index <= last && !committer.failure(); ++index)
                convertEntry(window, handles, context, folder, index, committer);
            if (const auto failed = committer.finish())
                throw failed->error;
            showCompletion(context);
        } catch (const std::exception &e) {
            // The entries before the failing one are saved before it is
            // named; when saving one of them failed, that one is the
            // failing entry.
            QString why = QString::fromUtf8(e.what());
            if (const auto failed = committer.finish(); failed && failed->index <= index) {
                index = failed->index;
                why = failed->error.text();
            }
            showEntryError(window, context, index, why);
        }
    }
    // Nothing of the folder stays open once the run is over (a card can
    // then be taken out).
    pictures.expect(nullptr, {}, QSize());
}

} // namespace shrink
