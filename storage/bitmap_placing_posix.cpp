// The steps of a batch after prepare(): making the bitmaps durable, giving
// them their names, and moving the sources away, each undone for what
// cannot go on.

#include "storage/bitmap_output_p.h"

#include "codecs/decoders.h"
#include "platform/error.h"
#include "storage/hidden_files_p.h"
#include "storage/posix_calls_p.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace storage {

namespace {

// The file `fd` from its start, up to one byte more than `expected`, to
// see a file that grew.
QByteArray readAll(int fd, qsizetype expected, const QByteArray &path)
{
    QByteArray data(expected + 1, Qt::Uninitialized);
    qsizetype done = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, data.data() + done, size_t(data.size() - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            platform::raiseSystemError(QStringLiteral("Cannot read back"), path, errno);
        if (n == 0 || (done += n) == data.size())
            break;
    }
    data.truncate(done);
    return data;
}

} // namespace

void makeDurable(Replacement &r)
{
    const QByteArray path = bitmapPath(r);
    if (::fsync(r.file) != 0)
        platform::raiseSystemError(QStringLiteral("Cannot write"), path, errno);
    QByteArray back;
    if (r.temporary.isEmpty()) {
        // Unnamed: it stays open until it has its name.
        back = readAll(r.file, r.written.size(), path);
    } else {
        const int fd = std::exchange(r.file, -1);
        if (::close(fd) != 0)
            platform::raiseSystemError(QStringLiteral("Cannot write"), path, errno);
        // Read back through a new descriptor: what the name now leads to.
        Descriptor file(::openat(r.dirfd(), r.temporary.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (file.fd < 0)
            platform::raiseSystemError(QStringLiteral("Cannot read back"), path, errno);
        back = readAll(file.fd, r.written.size(), path);
    }
    if (back != r.written || codecs::decodeBmp(back, QSize()).image.size() != r.size)
        throw platform::Error(platform::ErrorCode::Io,
                              QStringLiteral("%1 did not read back as written").arg(QString::fromUtf8(path)));
    r.written.clear();
}

namespace {

// The displaced file's identity after a rename: a rename changes the inode
// time, so that is left out.
bool isWhatWasTaken(const Replacement &r, const platform::FileIdentity &displaced)
{
    return displaced.sameContentAs(r.takenIdentity);
}

[[noreturn]] void raiseTakenChanged(const Replacement &r, const QString &kept = QString())
{
    if (r.taken == Replacement::Taken::Source)
        raiseChanged(r, kept);
    throw platform::Error(platform::ErrorCode::Exists,
                          QStringLiteral("%1 changed before it could be replaced").arg(r.output.text));
}

// Puts the bitmap in the place of the file that has the output's name, in
// one atomic exchange where the file system has it: the displaced file
// goes to the bitmap's hidden name and stays there until it is known to
// be the one we meant to replace; if it is not, the exchange is undone.
// Returns false when the file system cannot exchange names.
bool exchangeIntoPlace(Replacement &r)
{
#ifdef RENAME_EXCHANGE
    if (::renameat2(r.dirfd(), r.temporary.constData(), r.dirfd(), r.output.native.constData(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
            return false;
        platform::raiseSystemError(QStringLiteral("Cannot save"), r.folder->pathOf(r.output), errno);
    }
    const std::optional<platform::FileIdentity> displaced = findIdentity(r, r.temporary);
    if (displaced && isWhatWasTaken(r, *displaced)) {
        r.displaced = std::exchange(r.temporary, QByteArray());
        return true;
    }
    // Something else took the name since we looked: give it its name back.
    ::renameat2(r.dirfd(), r.temporary.constData(), r.dirfd(), r.output.native.constData(), RENAME_EXCHANGE);
    const std::optional<platform::FileIdentity> back = findIdentity(r, r.temporary);
    QString kept;
    if (back && !back->sameFile(r.bitmap)) {
        // A third file came meanwhile; it is not ours to remove.
        kept = QString::fromUtf8(keepVisible(r.dirfd(), r.temporary, r.output.native));
        r.temporary.clear();
    }
    raiseTakenChanged(r, kept);
#else
    Q_UNUSED(r);
    return false;
#endif
}

// Gives the unnamed bitmap of `r` the output's name, which must be free
// (a link never replaces), and lets go of its descriptor. The new entry
// and the link count it gives the file are one change, which the flush of
// the folder that follows puts on disk. Returns 0 or the errno of the
// failure.
int nameUnnamed(Replacement &r)
{
    const QByteArray entry = "/proc/self/fd/" + QByteArray::number(r.file);
    if (::linkat(AT_FDCWD, entry.constData(), r.dirfd(), r.output.native.constData(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    ::close(std::exchange(r.file, -1));
    return 0;
}

// Whether the file now named `moved` (the source, just renamed by us) is
// still the very file that was read, with the content it had: another file
// renamed onto the source's name is another inode, and a write that landed
// in the moment before the rename changed its size or its content time.
// Some file systems (FAT in user space) date a file anew when it is
// renamed: where the time moved, the content itself is compared, by its
// stamp, which is exact but reads the whole file again.
bool movedIsAsRead(const Replacement &r, const QByteArray &moved)
{
    const std::optional<platform::FileIdentity> now = findIdentity(r, moved);
    const platform::FileIdentity &read = r.decoded.identity();
    if (!now || !now->sameFile(read) || now->size != read.size)
        return false;
    if (now->sameContentAs(read))
        return true;
    try {
        return stampOfContent(r.decoded.handle(), r.folder->pathOf(r.source)) == r.stamp;
    } catch (const platform::Error &) {
        return false;
    }
}

// Where names cannot be exchanged (FAT, exFAT): the file that has the
// output's name (the source, or our earlier bitmap of it) is first moved to
// a hidden name that keeps its own, then the bitmap takes the name, now
// free. Nothing is ever renamed over a file that another program may hold
// open: exFAT in user space aborts, and takes the mount with it, when an
// open file is replaced by another spelling of its name. A run stopped
// between the two renames leaves the file under its hidden name, which the
// next scan lists and the next clean-up gives back.
void moveAsideThenPlace(Replacement &r)
{
    const QByteArray &name = r.taken == Replacement::Taken::Source ? r.source.native : r.output.native;
    // The source is checked by its content once it is aside; our earlier
    // bitmap, under the output's own spelling, by its identity here.
    if (r.taken != Replacement::Taken::Source) {
        const std::optional<platform::FileIdentity> now = identityOf(r, r.output.native);
        if (!now || !isWhatWasTaken(r, *now))
            raiseTakenChanged(r);
    }
    const QByteArray aside = asideNameFor(name);
    if (const int err = renameNoReplace(r.dirfd(), name, aside); err != 0)
        platform::raiseSystemError(QStringLiteral("Cannot save"), r.folder->pathOf(r.output), err);
    const std::optional<platform::FileIdentity> moved = findIdentity(r, aside);
    const bool same = r.taken == Replacement::Taken::Source
                          ? movedIsAsRead(r, aside)
                          : moved && moved->sameFile(r.takenIdentity) && moved->size == r.takenIdentity.size;
    if (!same) {
        const bool back = renameNoReplace(r.dirfd(), aside, name) == 0;
        raiseTakenChanged(r, back ? QString() : QString::fromUtf8(keepVisible(r.dirfd(), aside, name + ".recovered")));
    }
    const int err = renameNoReplace(r.dirfd(), r.temporary, r.output.native);
    if (err != 0) {
        renameNoReplace(r.dirfd(), aside, name);
        if (err == EEXIST)
            throw platform::Error(platform::ErrorCode::Exists, QStringLiteral("%1 already exists").arg(r.output.text));
        platform::raiseSystemError(QStringLiteral("Cannot save"), r.folder->pathOf(r.output), err);
    }
    r.temporary.clear();
    r.displaced = aside;
    r.asideFrom = name;
}

// Gives the bitmap its name: in place of the source itself or of our own
// earlier bitmap of it, or where the name is free.
void place(Replacement &r)
{
    // A folder renamed or replaced since the run began: its path no longer
    // says where the user's pictures are, so nothing more goes there.
    r.folder->checkStillAtItsPath();
    if (r.taken == Replacement::Taken::No) {
        // Taken since we looked: by the bitmap of an entry before this one
        // (photo.jpg, then photo.gif), saved meanwhile, or by someone else.
        const int err =
            r.temporary.isEmpty() ? nameUnnamed(r) : renameNoReplace(r.dirfd(), r.temporary, r.output.native);
        if (err == EEXIST)
            throw platform::Error(platform::ErrorCode::Exists, QStringLiteral("%1 already exists").arg(r.output.text));
        else if (err != 0)
            platform::raiseSystemError(QStringLiteral("Cannot save"), r.folder->pathOf(r.output), err);
        r.temporary.clear();
    } else {
        if (r.taken == Replacement::Taken::Source)
            checkUnwritten(r);
        if (!exchangeIntoPlace(r))
            moveAsideThenPlace(r);
    }
    r.placed = true;
}

// The new names must be on disk before any source goes.
void syncFolder(const Replacement &r)
{
    if (::fsync(r.dirfd()) != 0)
        platform::raiseSystemError(QStringLiteral("Cannot save"), r.folder->path(), errno);
}

// Moves the source to a hidden name of ours, which is quick and takes it
// out of the folder as the user sees it, then checks that what moved is
// the very file that was read; if not, it goes back (or, when its name was
// taken meanwhile, to a visible name of its own) and raises. Returns the
// hidden name (empty when there was nothing to move), for the caller to
// remove when it suits; if we are stopped first, the next run's clean-up
// does.
QByteArray moveSourceAway(Replacement &r)
{
    // The output's name was the source's own: the same name, or on a
    // case-insensitive file system another case of it (a file of one link
    // has one name), so the bitmap took its place already.
    if (!r.decoded || r.output.native == r.source.native ||
        (r.taken == Replacement::Taken::Source && r.sourceLinks == 1))
        return QByteArray();
    const std::optional<platform::FileIdentity> now = identityOf(r, r.source.native);
    if (!now || now->sameFile(r.bitmap))
        return QByteArray(); // gone meanwhile
    checkUnwritten(r, r.taken == Replacement::Taken::Source);
    QByteArray hidden;
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt)
        err = renameNoReplace(r.dirfd(), r.source.native, hidden = hiddenNameFor(r.stamp));
    if (err != 0)
        platform::raiseSystemError(QStringLiteral("Cannot remove"), r.folder->pathOf(r.source), err);
    if (movedIsAsRead(r, hidden))
        return hidden;
    // Renamed over or written to in the moment before the move.
    if (renameNoReplace(r.dirfd(), hidden, r.source.native) == 0)
        raiseChanged(r);
    const QByteArray kept = keepVisible(r.dirfd(), hidden, r.source.native + ".recovered");
    raiseChanged(r, QString::fromUtf8(kept.isEmpty() ? hidden : kept));
}

// Undoes place() for a replacement whose source stays: its output must not
// claim to be the output of a file that is still there. What the bitmap
// displaced goes back to its name; a bitmap that took a free name goes. A
// bitmap put over a file where names cannot be exchanged stays.
void takeBack(Replacement &r)
{
    if (!r.placed)
        return;
    r.placed = false;
    if (!r.asideFrom.isEmpty()) {
        // The file moved aside gets its name back once the bitmap is gone.
        const std::optional<platform::FileIdentity> ours = findIdentity(r, r.output.native);
        if (ours && ours->sameFile(r.bitmap))
            ::unlinkat(r.dirfd(), r.output.native.constData(), 0);
        if (renameNoReplace(r.dirfd(), r.displaced, r.asideFrom) == 0)
            r.displaced.clear();
        return;
    }
#ifdef RENAME_EXCHANGE
    if (!r.displaced.isEmpty()) {
        if (::renameat2(r.dirfd(), r.displaced.constData(), r.dirfd(), r.output.native.constData(), RENAME_EXCHANGE) ==
            0) {
            const std::optional<platform::FileIdentity> ours = findIdentity(r, r.displaced);
            if (ours && ours->sameFile(r.bitmap))
                ::unlinkat(r.dirfd(), r.displaced.constData(), 0);
            r.displaced.clear();
        }
        return;
    }
#endif
    if (r.taken != Replacement::Taken::No)
        return;
    const std::optional<platform::FileIdentity> ours = findIdentity(r, r.output.native);
    if (ours && ours->sameFile(r.bitmap))
        ::unlinkat(r.dirfd(), r.output.native.constData(), 0);
}

} // namespace

std::vector<platform::NativeName> putInPlace(Batch &batch, std::optional<std::pair<size_t, platform::Error>> &failed)
{
    const auto takeBackFrom = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            takeBack(*batch[i]);
        ::fsync(batch[0]->dirfd());
    };
    const size_t ready = attemptEach(batch, place, 0, batch.size(), failed);
    std::vector<platform::NativeName> hidden;
    if (ready == 0)
        return hidden;
    try {
        syncFolder(*batch[0]);
    } catch (const platform::Error &e) {
        takeBackFrom(0, ready);
        failed.emplace(0, e);
        return hidden;
    }
    for (size_t i = 0; i < ready; ++i) {
        try {
            const platform::NativeName moved = moveSourceAway(*batch[i]);
            if (!moved.isEmpty())
                hidden.push_back(moved);
        } catch (const platform::Error &e) {
            takeBackFrom(i, ready);
            failed.emplace(i, e);
            break;
        }
    }
    // What the bitmaps displaced is out of sight and no longer needed, but
    // for those taken back (their names were put back, and cleared).
    for (size_t i = 0; i < ready; ++i)
        if (batch[i]->placed && !batch[i]->displaced.isEmpty())
            hidden.push_back(batch[i]->displaced);
    return hidden;
}

} // namespace storage
