// The steps of a batch on Windows after prepare(), by exact path: each
// bitmap flushed (FlushFileBuffers) and read back, then moved with
// MOVEFILE_WRITE_THROUGH, which returns once the move is on disk, onto a
// free name (never replacing one, in any case of its letters) or over the
// picture's own name; each source is moved out of sight only after that,
// and removed last. Windows cannot exchange two names, so a bitmap put over
// a file stays there if a later step fails, as on Linux where names cannot
// be exchanged.

#include "storage/bitmap_output_p.h"

#include "codecs/decoders.h"
#include "platform/error.h"
#include "storage/hidden_files_p.h"
#include "storage/win_calls_p.h"

#include <utility>

namespace storage {

namespace {

// Reads the whole file `name` of `folder`, and one byte more than
// `expected` when there is one, to see a file that grew.
QByteArray readAll(const platform::Folder &folder, const platform::NativeName &name, qsizetype expected)
{
    const Handle file(CreateFileW(platform::nativeChars(exactIn(folder, name)), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid())
        platform::raiseSystemError(QStringLiteral("Cannot read back"), pathIn(folder, name), GetLastError());
    QByteArray data(expected + 1, Qt::Uninitialized);
    data.truncate(qsizetype(platform::readFileAt(file.handle, 0, data.data(), data.size(), pathIn(folder, name))));
    return data;
}

} // namespace

// Flushes the bitmap to disk and checks that it reads back as written and
// as a bitmap of its size. It was made hidden and stays so until it takes
// its name (place()), so that a run stopped while it waits for that leaves
// nothing in sight.
void makeDurable(Replacement &r)
{
    const platform::NativeName path = pathIn(*r.folder, r.temporary);
    if (!FlushFileBuffers(r.file))
        platform::raiseSystemError(QStringLiteral("Cannot write"), path, GetLastError());
    if (!CloseHandle(std::exchange(r.file, platform::kNoHandle)))
        platform::raiseSystemError(QStringLiteral("Cannot write"), path, GetLastError());
    const QByteArray back = readAll(*r.folder, r.temporary, r.written.size());
    if (back != r.written || codecs::decodeBmp(back, QSize()).image.size() != r.size)
        throw platform::Error(platform::ErrorCode::Io, QStringLiteral("%1 did not read back as written").arg(path));
    r.written.clear();
}

namespace {

[[noreturn]] void raiseTakenChanged(const Replacement &r)
{
    if (r.taken == Replacement::Taken::Source)
        raiseChanged(r);
    throw platform::Error(platform::ErrorCode::Exists,
                          QStringLiteral("%1 changed before it could be replaced").arg(r.output.text));
}

// Makes the entry that a case-insensitive lookup of `name` finds spelt
// exactly `name`: a file moved over another case of its name may keep the
// old spelling. Nothing is lost when this fails.
void spellAs(const platform::Folder &folder, const platform::NativeName &name)
{
    WIN32_FIND_DATAW found{};
    const HANDLE find = FindFirstFileExW(platform::nativeChars(exactIn(folder, name)), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return;
    FindClose(find);
    const platform::NativeName spelt = platform::nativeNameOf(found.cFileName);
    if (spelt != name)
        move(folder, spelt, name);
}

// Gives the bitmap its name: where the name is free, never replacing a
// file that took it meanwhile; or over the source itself or our own
// earlier bitmap of it, once they are seen to be what they were. A file
// moved onto the name between that look and the move, microseconds apart,
// would be replaced; the system offers no exchange to close that.
void place(Replacement &r)
{
    // A folder renamed or replaced since the run began: its path no longer
    // says where the user's pictures are, so nothing more goes there.
    r.folder->checkStillAtItsPath();
    // Shown in the moment before it takes its name, not earlier: a run
    // killed in between leaves this one bitmap in sight at most, under our
    // name, which the next run removes. (After the move instead, it could
    // leave a picture hidden under the user's own name.)
    if (!SetFileAttributesW(platform::nativeChars(exactIn(*r.folder, r.temporary)), FILE_ATTRIBUTE_NORMAL))
        platform::raiseSystemError(QStringLiteral("Cannot save"), r.folder->pathOf(r.output), GetLastError());
    if (r.taken == Replacement::Taken::No) {
        if (const DWORD err = move(*r.folder, r.temporary, r.output.native))
            platform::raiseSystemError(QStringLiteral("Cannot save"), r.folder->pathOf(r.output), err);
    } else {
        if (r.taken == Replacement::Taken::Source)
            checkUnwritten(r);
        const std::optional<Look> now = lookOrRaise(r, r.output.native);
        if (!now || !now->identity.sameContentAs(r.takenIdentity))
            raiseTakenChanged(r);
        // Windows moves no file over one that is open, however it is
        // shared: the source lets go of its handle first. What it was is
        // kept as the taken name's identity.
        if (r.taken == Replacement::Taken::Source)
            r.decoded = platform::PictureFile();
        if (const DWORD err = move(*r.folder, r.temporary, r.output.native, true))
            platform::raiseSystemError(QStringLiteral("Cannot save"), r.folder->pathOf(r.output), err);
        spellAs(*r.folder, r.output.native);
    }
    r.temporary.clear();
    r.placed = true;
}

// True when the open file `file` is now named `name` in its folder.
bool isNamed(HANDLE file, const platform::NativeName &name)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(file, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED);
        if (n == 0)
            return false;
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(n);
    }
    const platform::NativeName now = platform::nativeNameOf(path.c_str());
    return now.endsWith(u'\\' + name, Qt::CaseInsensitive);
}

// Whether what was just moved to `hidden` is the source as it was read
// (`read`), of the size it had: the file of that number, or the file of its
// open handle, which the system names `hidden` now. The number alone will
// not do on FAT and exFAT, which number a file by where its entry lies, so
// that a rename changes it; the handle's name alone will not do under Wine,
// which keeps the name a file was opened by. Once the handle was let go
// (the bitmap took another name of the source, which only NTFS and ReFS
// have), the number is what there is.
bool movedWasRead(const Replacement &r, const platform::FileIdentity &read, const platform::NativeName &hidden)
{
    const std::optional<platform::FileIdentity> moved = findIdentity(r, hidden);
    if (!moved || moved->size != read.size)
        return false;
    return moved->sameFile(read) || (r.decoded && isNamed(r.decoded.handle(), hidden));
}

// Moves the source to a hidden name of ours, then checks that what moved
// is the very file that was read; if not, it goes back (or, when its name
// was taken meanwhile, to a visible name of its own) and raises. Returns
// the hidden name (empty when there was nothing to move).
platform::NativeName moveSourceAway(Replacement &r)
{
    // The output's name was the source's own (in any case of its letters),
    // or its only one, so the bitmap took its place already. A source of
    // several names (hard links) loses the one it was listed under here.
    const bool overSource = r.taken == Replacement::Taken::Source;
    const bool ownName = r.output.native.compare(r.source.native, Qt::CaseInsensitive) == 0;
    if (overSource ? ownName || r.sourceLinks == 1 : !r.decoded)
        return platform::NativeName();
    // The source as it was read: its handle, or once the bitmap took one of
    // its names (and the handle was let go), what had that name.
    const platform::FileIdentity read = overSource ? r.takenIdentity : r.decoded.identity();
    const std::optional<Look> now = lookOrRaise(r, r.source.native);
    if (!now || now->identity.sameFile(r.bitmap))
        return platform::NativeName(); // gone meanwhile
    // The bitmap's move changed the metadata time of a source it took a
    // name of: then only its content can be asked.
    if (!overSource)
        checkUnwritten(r);
    else if (!now->identity.sameContentAs(read))
        raiseChanged(r);
    platform::NativeName hidden;
    DWORD err = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 16 && isTaken(err); ++attempt)
        err = move(*r.folder, r.source.native, hidden = hiddenNameFor(r.stamp));
    if (err != ERROR_SUCCESS)
        platform::raiseSystemError(QStringLiteral("Cannot remove"), r.folder->pathOf(r.source), err);
    if (movedWasRead(r, read, hidden)) {
        // Out of sight under its new name, where a program that does not
        // hide names beginning with a dot (Explorer) would show it until it
        // is removed. Only once it is known to be the source: another
        // file goes back as it was. Nothing is lost when this fails.
        constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                    FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;
        SetFileAttributesW(platform::nativeChars(exactIn(*r.folder, hidden)),
                           (now->attributes & kSettable) | FILE_ATTRIBUTE_HIDDEN);
        return hidden;
    }
    // Renamed over or written to in the moment before the move.
    if (move(*r.folder, hidden, r.source.native) == ERROR_SUCCESS)
        raiseChanged(r);
    const platform::NativeName kept = keepVisible(*r.folder, hidden, r.source.native + QStringLiteral(".recovered"));
    raiseChanged(r, kept.isEmpty() ? hidden : kept);
}

// Undoes place() for a replacement whose source stays: a bitmap that took
// a free name goes. One put over a file stays (no exchange to undo it).
void takeBack(Replacement &r)
{
    if (!r.placed)
        return;
    r.placed = false;
    if (r.taken != Replacement::Taken::No)
        return;
    // Ours by its number, or (FAT and exFAT renumber a renamed file) by
    // its content: a bitmap stamped with this source's bytes.
    const std::optional<platform::FileIdentity> ours = findIdentity(r, r.output.native);
    if (ours && (ours->sameFile(r.bitmap) || (r.stamp != 0 && isOurBitmapOf(r, r.output.native, r.stamp))))
        DeleteFileW(platform::nativeChars(exactIn(*r.folder, r.output.native)));
}

} // namespace

std::vector<platform::NativeName> putInPlace(Batch &batch, std::optional<std::pair<size_t, platform::Error>> &failed)
{
    const size_t ready = attemptEach(batch, place, 0, batch.size(), failed);
    // Each move was written through, so the new names are on disk before
    // any source goes.
    std::vector<platform::NativeName> hidden;
    for (size_t i = 0; i < ready; ++i) {
        try {
            const platform::NativeName moved = moveSourceAway(*batch[i]);
            if (!moved.isEmpty())
                hidden.push_back(moved);
        } catch (const platform::Error &e) {
            for (size_t j = i; j < ready; ++j)
                takeBack(*batch[j]);
            failed.emplace(i, e);
            break;
        }
    }
    return hidden;
}

} // namespace storage
