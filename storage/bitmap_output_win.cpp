// The steps of a replacement on Windows, by exact path: the bitmap written
// to a temporary file made with CREATE_NEW, every write checked, flushed
// (FlushFileBuffers) and read back; then moved with MOVEFILE_WRITE_THROUGH,
// which returns once the move is on disk, onto a free name (never
// replacing one) or over the picture's own name; the source is moved out
// of sight only after that, and removed last. Names are compared as the
// system does, case-insensitively, so a lookup of the output's name finds
// "PHOTO.bmp" for "photo.bmp". Read-only is FILE_ATTRIBUTE_READONLY.
// Names are looked at as themselves, a reparse point too: a link is never
// followed. Windows
// cannot exchange two names, so a bitmap put over a file stays there if a
// later step fails, as on Linux where names cannot be exchanged.

#include "storage/bitmap_output.h"
#include "storage/bitmap_output_p.h"

#include "codecs/decoders.h"
#include "platform/error.h"
#include "storage/hidden_files_p.h"

#include <QtEndian>

#include <windows.h>

#include <utility>

namespace platform {

namespace {

// A handle, closed on every way out.
struct Handle {
    HANDLE handle;
    explicit Handle(HANDLE value) : handle(value) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { closeNativeHandle(handle); }
    bool valid() const { return handle != INVALID_HANDLE_VALUE; }
};

NativeName pathIn(const Folder &folder, const NativeName &name)
{
    return folder.pathOf(FileName::fromNative(name));
}

// The exact path of `name` of `folder` (exactPath(), native.h).
NativeName exactIn(const Folder &folder, const NativeName &name)
{
    return exactPath(pathIn(folder, name));
}

// Opens `name` of `folder` as itself (a reparse point too), shared with
// everyone, with `access`.
HANDLE openIn(const Folder &folder, const NativeName &name, DWORD access)
{
    constexpr DWORD kEveryone = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return CreateFileW(nativeChars(exactIn(folder, name)), access, kEveryone, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool isMissing(DWORD err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

struct Look {
    FileIdentity identity;
    DWORD attributes = 0;
    bool ordinary = false; // isOrdinaryOpenFile(), picture_file.h
    std::uint64_t links = 0;
};

// What `name` of `r`'s folder is, or nothing when there is no such name;
// `err` gets the failure otherwise.
std::optional<Look> look(const Replacement &r, const NativeName &name, DWORD &err)
{
    err = ERROR_SUCCESS;
    const Handle file(openIn(*r.folder, name, FILE_READ_ATTRIBUTES));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.handle, &info)) {
        err = GetLastError();
        return std::nullopt;
    }
    try {
        return Look{FileIdentity::of(file.handle, name), info.dwFileAttributes, isOrdinaryOpenFile(file.handle),
                    info.nNumberOfLinks};
    } catch (const Error &) {
        err = ERROR_GEN_FAILURE;
        return std::nullopt;
    }
}

// Never raises: for undoing, where giving up leaves things as they are.
std::optional<FileIdentity> findIdentity(const Replacement &r, const NativeName &name)
{
    DWORD err;
    const std::optional<Look> found = look(r, name, err);
    return found ? std::optional(found->identity) : std::nullopt;
}

// As look(), but raises Error on any failure other than there being no
// such name.
std::optional<Look> lookOrRaise(const Replacement &r, const NativeName &name)
{
    DWORD err;
    std::optional<Look> found = look(r, name, err);
    if (!found && !isMissing(err))
        raiseSystemError(QStringLiteral("Cannot look at"), pathIn(*r.folder, name), err);
    return found;
}

// Moves `from` to `to` of `folder` and returns 0 once the move is on disk,
// or the error (ERROR_ALREADY_EXISTS: `to` is taken, in any case of its
// letters, and was left alone).
DWORD move(const Folder &folder, const NativeName &from, const NativeName &to, bool replacing = false)
{
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replacing ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExW(nativeChars(exactIn(folder, from)), nativeChars(exactIn(folder, to)), flags) ? ERROR_SUCCESS
                                                                                                    : GetLastError();
}

bool isTaken(DWORD err)
{
    return err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
}

// Keeps `hidden` where the user sees it, replacing nothing: under
// `wanted`, or `wanted` followed by ".recovered", ".recovered-2" and so
// on. Returns the name it has now; empty when none could be had.
NativeName keepVisible(const Folder &folder, const NativeName &hidden, const NativeName &wanted)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const NativeName name = attempt == 0   ? wanted
                                : attempt == 1 ? wanted + QStringLiteral(".recovered")
                                               : wanted + QStringLiteral(".recovered-%1").arg(attempt);
        const DWORD err = move(folder, hidden, name);
        if (err == ERROR_SUCCESS)
            return name;
        if (!isTaken(err))
            break;
    }
    return NativeName();
}

// Reads the whole file `name` of `folder`, and one byte more than
// `expected` when there is one, to see a file that grew.
QByteArray readAll(const Folder &folder, const NativeName &name, qsizetype expected)
{
    const Handle file(CreateFileW(nativeChars(exactIn(folder, name)), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid())
        raiseSystemError(QStringLiteral("Cannot read back"), pathIn(folder, name), GetLastError());
    QByteArray data(expected + 1, Qt::Uninitialized);
    data.truncate(qsizetype(readFileAt(file.handle, 0, data.data(), data.size(), pathIn(folder, name))));
    return data;
}

// True when the file `name` is a bitmap we wrote for a source stamped
// `stamp`.
bool isOurBitmapOf(const Replacement &r, const NativeName &name, std::uint32_t stamp)
{
    const Handle file(openIn(*r.folder, name, GENERIC_READ));
    if (!file.valid() || !isOrdinaryOpenFile(file.handle))
        return false;
    char header[kStampOffset + 4];
    try {
        if (readFileAt(file.handle, 0, header, sizeof header, name) != qint64(sizeof header))
            return false;
    } catch (const Error &) {
        return false;
    }
    return header[0] == 'B' && header[1] == 'M' && qFromLittleEndian<quint32>(header + kStampOffset) == stamp;
}

void judgeTaken(Replacement &r, const std::optional<FileIdentity> &source)
{
    const std::optional<Look> taken = lookOrRaise(r, r.output.native);
    if (!taken)
        return;
    r.takenIdentity = taken->identity;
    // The lookup is case-insensitive: another case of the source's own
    // name finds the source itself.
    if (source && taken->identity.sameFile(*source))
        r.taken = Replacement::Taken::Source;
    else if (source && isOurBitmapOf(r, r.output.native, r.stamp))
        r.taken = Replacement::Taken::OurBitmap;
    else
        throw Error(ErrorCode::Exists, QStringLiteral("%1 already exists").arg(r.output.text));
}

void writeAll(HANDLE file, const QByteArray &data, const NativeName &path)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const DWORD want = DWORD(std::min<qsizetype>(data.size() - done, qsizetype(1) << 30));
        DWORD n = 0;
        if (!WriteFile(file, data.constData() + done, want, &n, nullptr))
            raiseSystemError(QStringLiteral("Cannot write"), path, GetLastError());
        if (n == 0)
            raiseSystemError(QStringLiteral("Cannot write"), path, ERROR_DISK_FULL);
        done += n;
    }
}

// Flushes the bitmap to disk and checks that it reads back as written and
// as a bitmap of its size. It was made hidden, so that a run stopped while
// writing it leaves nothing in sight; it is shown before the flush, which
// then carries that too.
void makeDurable(Replacement &r)
{
    const NativeName path = pathIn(*r.folder, r.temporary);
    FILE_BASIC_INFO shown{}; // times of 0 are left as they are
    shown.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(r.file, FileBasicInfo, &shown, sizeof shown) || !FlushFileBuffers(r.file))
        raiseSystemError(QStringLiteral("Cannot write"), path, GetLastError());
    if (!CloseHandle(std::exchange(r.file, kNoHandle)))
        raiseSystemError(QStringLiteral("Cannot write"), path, GetLastError());
    const QByteArray back = readAll(*r.folder, r.temporary, r.written.size());
    if (back != r.written || decodeBmp(back, QSize()).image.size() != r.size)
        throw Error(ErrorCode::Io, QStringLiteral("%1 did not read back as written").arg(path));
    r.written.clear();
}

[[noreturn]] void raiseTakenChanged(const Replacement &r)
{
    if (r.taken == Replacement::Taken::Source)
        raiseChanged(r);
    throw Error(ErrorCode::Exists, QStringLiteral("%1 changed before it could be replaced").arg(r.output.text));
}

// Makes the entry that a case-insensitive lookup of `name` finds spelt
// exactly `name`: a file moved over another case of its name may keep the
// old spelling. Nothing is lost when this fails.
void spellAs(const Folder &folder, const NativeName &name)
{
    WIN32_FIND_DATAW found{};
    const HANDLE find = FindFirstFileExW(nativeChars(exactIn(folder, name)), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return;
    FindClose(find);
    const NativeName spelt = nativeNameOf(found.cFileName);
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
    if (r.taken == Replacement::Taken::No) {
        if (const DWORD err = move(*r.folder, r.temporary, r.output.native))
            raiseSystemError(QStringLiteral("Cannot save"), r.folder->pathOf(r.output), err);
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
            r.decoded = PictureFile();
        if (const DWORD err = move(*r.folder, r.temporary, r.output.native, true))
            raiseSystemError(QStringLiteral("Cannot save"), r.folder->pathOf(r.output), err);
        spellAs(*r.folder, r.output.native);
    }
    r.temporary.clear();
    r.placed = true;
}

// True when the open file `file` is now named `name` in its folder.
bool isNamed(HANDLE file, const NativeName &name)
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
    const NativeName now = nativeNameOf(path.c_str());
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
bool movedWasRead(const Replacement &r, const FileIdentity &read, const NativeName &hidden)
{
    const std::optional<FileIdentity> moved = findIdentity(r, hidden);
    if (!moved || moved->size != read.size)
        return false;
    return moved->sameFile(read) || (r.decoded && isNamed(r.decoded.handle(), hidden));
}

// Moves the source to a hidden name of ours, then checks that what moved
// is the very file that was read; if not, it goes back (or, when its name
// was taken meanwhile, to a visible name of its own) and raises. Returns
// the hidden name (empty when there was nothing to move).
NativeName moveSourceAway(Replacement &r)
{
    // The output's name was the source's own (in any case of its letters),
    // or its only one, so the bitmap took its place already. A source of
    // several names (hard links) loses the one it was listed under here.
    const bool overSource = r.taken == Replacement::Taken::Source;
    const bool ownName = r.output.native.compare(r.source.native, Qt::CaseInsensitive) == 0;
    if (overSource ? ownName || r.sourceLinks == 1 : !r.decoded)
        return NativeName();
    // The source as it was read: its handle, or once the bitmap took one of
    // its names (and the handle was let go), what had that name.
    const FileIdentity read = overSource ? r.takenIdentity : r.decoded.identity();
    const std::optional<Look> now = lookOrRaise(r, r.source.native);
    if (!now || now->identity.sameFile(r.bitmap))
        return NativeName(); // gone meanwhile
    // The bitmap's move changed the metadata time of a source it took a
    // name of: then only its content can be asked.
    if (!overSource)
        checkUnwritten(r);
    else if (!now->identity.sameContentAs(read))
        raiseChanged(r);
    NativeName hidden;
    DWORD err = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 16 && isTaken(err); ++attempt)
        err = move(*r.folder, r.source.native, hidden = hiddenNameFor(r.stamp));
    if (err != ERROR_SUCCESS)
        raiseSystemError(QStringLiteral("Cannot remove"), r.folder->pathOf(r.source), err);
    if (movedWasRead(r, read, hidden))
        return hidden;
    // Renamed over or written to in the moment before the move.
    if (move(*r.folder, hidden, r.source.native) == ERROR_SUCCESS)
        raiseChanged(r);
    const NativeName kept = keepVisible(*r.folder, hidden, r.source.native + QStringLiteral(".recovered"));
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
    const std::optional<FileIdentity> ours = findIdentity(r, r.output.native);
    if (ours && (ours->sameFile(r.bitmap) || (r.stamp != 0 && isOurBitmapOf(r, r.output.native, r.stamp))))
        DeleteFileW(nativeChars(exactIn(*r.folder, r.output.native)));
}

} // namespace

void checkUnwritten(const Replacement &r, bool contentOnly)
{
    const FileIdentity now = FileIdentity::of(r.decoded.handle(), r.folder->pathOf(r.source));
    if (contentOnly ? !now.sameContentAs(r.decoded.identity()) : !(now == r.decoded.identity()))
        raiseChanged(r);
}

Replacement::~Replacement()
{
    closeNativeHandle(file);
    if (!temporary.isEmpty() && folder)
        DeleteFileW(nativeChars(exactIn(*folder, temporary)));
}

void prepare(Replacement &r, const std::shared_ptr<const Folder> &folder, const FileName &source,
             const FileName &output, const QImage &frame, PictureFile decoded)
{
    r.folder = folder;
    r.source = source;
    r.output = output;
    r.size = frame.size();

    const std::optional<Look> now = lookOrRaise(r, source.native);
    if (now && !now->ordinary)
        throw Error(ErrorCode::NotAPicture, QStringLiteral("%1 is not an ordinary file").arg(source.text));
    if (now) {
        r.decoded = decoded ? std::move(decoded) : openPictureIn(folder.get(), source.native);
        // Another file moved over it, or this one written to, since it was
        // read: the bitmap would show what is no longer there.
        if (!now->identity.sameFile(r.decoded.identity()))
            raiseChanged(r);
        checkUnwritten(r);
        if (now->attributes & FILE_ATTRIBUTE_READONLY)
            throw Error(ErrorCode::ReadOnly, QStringLiteral("%1 is read-only").arg(source.text));
        r.stamp = stampOfContent(r.decoded.handle(), folder->pathOf(source));
        r.sourceLinks = now->links;
    }
    judgeTaken(r, now ? std::optional(now->identity) : std::nullopt);

    r.written = encodeBitmap(frame, r.stamp);
    DWORD err = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && r.file == kNoHandle && isTaken(err); ++attempt) {
        r.temporary = hiddenNameFor(r.stamp);
        r.file = CreateFileW(nativeChars(exactIn(*folder, r.temporary)), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        err = r.file == kNoHandle ? GetLastError() : ERROR_SUCCESS;
    }
    if (r.file == kNoHandle) {
        r.temporary.clear();
        raiseSystemError(QStringLiteral("Cannot create a file in"), folder->path(), err);
    }
    const NativeName path = pathIn(*folder, r.temporary);
    r.bitmap = FileIdentity::of(r.file, path);
    writeAll(r.file, r.written, path);
}

std::vector<NativeName> replaceAll(std::deque<Replacement> &batch, std::optional<std::pair<size_t, Error>> &failed)
{
    const auto attempt = [&](auto &&step, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            try {
                step(batch[i]);
            } catch (const Error &e) {
                failed.emplace(i, e);
                return i;
            }
        }
        return to;
    };
    size_t ready = attempt(makeDurable, 0, batch.size());
    ready = attempt(place, 0, ready);
    // Each move was written through, so the new names are on disk before
    // any source goes.
    std::vector<NativeName> hidden;
    for (size_t i = 0; i < ready; ++i) {
        try {
            const NativeName moved = moveSourceAway(batch[i]);
            if (!moved.isEmpty())
                hidden.push_back(moved);
        } catch (const Error &e) {
            for (size_t j = i; j < ready; ++j)
                takeBack(batch[j]);
            failed.emplace(i, e);
            break;
        }
    }
    return hidden;
}

void removeHiddenFile(const Folder &folder, const NativeName &name)
{
    DeleteFileW(nativeChars(exactIn(folder, name)));
}

int removeLeftovers(const Folder &folder)
{
    WIN32_FIND_DATAW found{};
    const NativeName pattern = exactPath(pathIn(folder, QStringLiteral(".pelorin-*.tmp")));
    const HANDLE find =
        FindFirstFileExW(nativeChars(pattern), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    // The names first, so that removing and renaming do not disturb the
    // listing.
    std::vector<NativeName> names;
    do
        names.push_back(nativeNameOf(found.cFileName));
    while (FindNextFileW(find, &found));
    FindClose(find);

    int removed = 0;
    for (const NativeName &name : names) {
        // Our names are ASCII; any other character becomes one that none
        // of them has.
        const std::optional<std::uint32_t> stamp = stampInHiddenName(name.toLatin1());
        if (!stamp)
            continue;
        bool ours = false;
        {
            const Handle file(openIn(folder, name, GENERIC_READ));
            BY_HANDLE_FILE_INFORMATION info{};
            ours = file.valid() && GetFileInformationByHandle(file.handle, &info) && isOrdinaryOpenFile(file.handle) &&
                   isOurLeftover(file.handle, qint64((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow),
                                 name, *stamp);
        }
        if (ours)
            removed += DeleteFileW(nativeChars(exactIn(folder, name))) ? 1 : 0;
        else
            keepVisible(folder, name, name.mid(1)); // not what we left: the user's, and it stays in sight
    }
    return removed;
}

} // namespace platform
