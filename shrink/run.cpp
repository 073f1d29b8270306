#include "shrink/run.h"

#include "imaging/draw_picture.h"
#include "platform/error.h"
#include "storage/bitmap_committer.h"
#include "storage/bitmap_output.h"

#include <QLoggingCategory>
#include <QSet>

namespace shrink {

namespace {

// Why a picture failed, for a user who started the program from a
// terminal: the message box names the picture, this says why.
Q_LOGGING_CATEGORY(lcShrink, "pelorin.shrink")

// The imaging library did not start: the run ends there, and so does the
// program.
struct ImagingCannotStart {};

// Converts one entry: measures it, skips it when it is already shrunk,
// draws it on the canvas and hands the canvas to the saver. Everything the
// run does to the folder goes through its one open descriptor; the
// pictures are asked for by their names in it. Raises Error for a picture
// that cannot be read or drawn, ImagingCannotStart as its name says.
void convertEntry(RunTarget &window, const RunContext &context, const std::shared_ptr<const platform::Folder> &folder,
                  const platform::FileName &entry, qsizetype index, storage::BitmapCommitter &committer)
{
    const QSize size = context.gdiplus.pictures().measure(entry.native);
    window.setMeasuringPicture(codecs::Picture{size, QImage()});
    if (isAlreadyShrunk(size))
        return;

    imaging::Canvas &canvas = window.canvas();
    canvas.setAutoRedraw(true);
    canvas.setScaleMode(imaging::Canvas::ScaleMode::Pixels);
    imaging::DrawnPicture drawn = imaging::drawPictureFile(context.gdiplus, canvas, entry.native);
    if (drawn.startup != imaging::GdiPlus::Ok)
        throw ImagingCannotStart();
    // A picture the imaging library could not read or draw would be saved
    // as whatever the canvas held before: it is this file's error instead.
    if (drawn.status != imaging::GdiPlus::Ok)
        throw platform::Error(platform::ErrorCode::NotAPicture, drawn.why);

    // Saved in the background, in list order; the next picture is drawn
    // meanwhile. Its source is removed only if it is still the very file
    // that was read. The saver holds the one descriptor of that file, so
    // that letting it go closes it (exFAT in user space must not see it
    // open when it is renamed over).
    committer.add(index, folder, entry, outputNameFor(entry), canvas.persistentImage(), std::move(drawn.file));
}

// Where the list is cut for reading ahead: at each entry whose name is the
// output name of an earlier entry (photo.bmp after photo.jpg, which are
// both there when a run was stopped between saving the one's bitmap and
// removing it). Saving that earlier entry renames its bitmap over this
// name, and exFAT and FAT in user space replace a name in two steps: a
// file opened then is not found. So such an entry is opened only once
// every bitmap handed in before it has been saved. Names are compared
// without case, as those file systems do.
std::vector<size_t> cutsForReadingAhead(const std::vector<platform::FileName> &pictures)
{
    std::vector<size_t> cuts;
    QSet<QString> outputs;
    for (size_t i = 0; i < pictures.size(); ++i) {
        if (outputs.contains(pictures[i].text.toCaseFolded()))
            cuts.push_back(i);
        outputs.insert(outputNameFor(pictures[i]).text.toCaseFolded());
    }
    cuts.push_back(pictures.size());
    return cuts;
}

RunOutcome stoppedAt(const std::vector<platform::FileName> &pictures, qsizetype index, const QString &why)
{
    qCWarning(lcShrink).noquote() << pictures[size_t(index)].text + QStringLiteral(" could not be converted: ") + why;
    return {RunOutcome::End::Stopped, index, why};
}

} // namespace

bool isAlreadyShrunk(QSize picture)
{
    return picture.width() == kShrunkPixels || picture.height() == kShrunkPixels;
}

platform::FileName outputNameFor(const platform::FileName &entry)
{
    return {entry.native.chopped(qMin<qsizetype>(3, entry.native.size())) + "bmp",
            entry.text.chopped(qMin<qsizetype>(3, entry.text.size())) + QStringLiteral("bmp")};
}

RunOutcome shrinkAll(const std::vector<platform::FileName> &pictures, RunTarget &window, const RunContext &context)
{
    window.bringShrinkButtonToFront();
    if (pictures.empty())
        return {};
    // The folder is opened once, its path resolved this once; a folder
    // that cannot be opened is the first entry's error.
    std::shared_ptr<platform::Folder> folder;
    platform::FolderLock lock;
    try {
        folder = platform::Folder::open(context.folder);
        // The folder was renamed or moved since the list was made, and
        // another (or a link to one) took its path: the names of the list
        // are not its pictures, however alike they look.
        if (context.listedFolder && !folder->identity().sameFile(*context.listedFolder))
            throw platform::Error(
                platform::ErrorCode::NotFound,
                QStringLiteral("%1 is no longer the folder that was listed").arg(platform::pathText(context.folder)));
        lock = folder->lockForRun();
    } catch (const std::exception &e) {
        return stoppedAt(pictures, 0, QString::fromUtf8(e.what()));
    }
    // Another run on this folder (a second window, say) would judge the
    // names this one is changing: it must end first.
    if (!lock)
        return {RunOutcome::End::FolderBusy, -1, QString()};
    codecs::PictureSource &source = context.gdiplus.pictures();
    RunOutcome outcome;
    qsizetype index = 0;
    bool closed = false;
    {
        // Finishes before the lock goes; a slow disk keeps the window served.
        storage::BitmapCommitter committer([&window] { window.keepWindowAlive(); });
        try {
            // What a run that was stopped part-way left out of sight.
            storage::removeLeftovers(*folder);
            // Let the picture source work ahead on the list, in its order,
            // up to the next cut.
            const std::vector<size_t> cuts = cutsForReadingAhead(pictures);
            auto cut = cuts.begin();
            const auto announce = [&](size_t from) {
                std::vector<platform::NativeName> names;
                for (size_t i = from; i < *cut; ++i)
                    names.push_back(pictures[i].native);
                source.expect(folder, names, kShrunkSize);
            };
            announce(0);
            const qsizetype count = qsizetype(pictures.size());
            for (index = 0; index < count && !committer.failure(); ++index) {
                if (size_t(index) == *cut) {
                    if (committer.finish())
                        break;
                    ++cut;
                    announce(size_t(index));
                }
                convertEntry(window, context, folder, pictures[size_t(index)], index, committer);
                if (!window.keepWindowAlive()) {
                    closed = true;
                    ++index;
                    break;
                }
            }
            if (const auto failed = committer.finish())
                throw failed->error;
            if (closed)
                outcome = {RunOutcome::End::Closed, index, QString()};
        } catch (const ImagingCannotStart &) {
            committer.finish(); // the entries before this one stay converted
            outcome = {RunOutcome::End::ImagingCannotStart, index, QString()};
        } catch (const std::exception &e) {
            // The entries before the failing one are saved before it is
            // named; when saving one of them failed, that one is the
            // failing entry.
            QString why = QString::fromUtf8(e.what());
            if (const auto failed = committer.finish(); failed && failed->index <= index) {
                index = failed->index;
                why = failed->error.text();
            }
            outcome = stoppedAt(pictures, index, why);
        }
    }
    // Nothing of the folder stays open once the run is over (a card can
    // then be taken out).
    source.expect(nullptr, {}, QSize());
    return outcome;
}

} // namespace shrink
