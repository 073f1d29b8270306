// The first steps of a replacement on Windows: looking at the source and
// at what has the output's name (the system's lookup is case-insensitive,
// so "PHOTO.bmp" answers for "photo.bmp"; read-only is
// FILE_ATTRIBUTE_READONLY), and writing the bitmap under a hidden name to a
// temporary file made with CREATE_NEW, every write checked.

#include "storage/bitmap_output.h"
#include "storage/bitmap_output_p.h"

#include "platform/error.h"
#include "storage/hidden_files_p.h"
#include "storage/win_calls_p.h"

#include <QtEndian>

namespace storage {

namespace {

// Both codes mean the name is simply absent, which lookOrRaise() reports as an empty result; other
// failures, such as a denied access, are raised there.
bool isMissing(DWORD err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// What `name` of `r`'s folder is, or nothing when there is no such name;
// `err` gets the failure otherwise.
std::optional<Look> look(const Replacement &r, const platform::NativeName &name, DWORD &err)
{
    err = ERROR_SUCCESS;
    // Asking for attributes alone lets Windows open even a file that another program holds without
    // sharing its data.
    const Handle file(openIn(*r.folder, name, FILE_READ_ATTRIBUTES));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.handle, &info)) {
        // Read before `file` goes out of scope, since closing a handle may overwrite the thread's
        // last error.
        err = GetLastError();
        return std::nullopt;
    }
    try {
        return Look{platform::FileIdentity::of(file.handle, name), info.dwFileAttributes,
                    platform::isOrdinaryOpenFile(file.handle), info.nNumberOfLinks};
    } catch (const platform::Error &) {
        // Deliberately a code that isMissing() does not accept: a file that exists but cannot be
        // identified must not pass for a free name.
        err = ERROR_GEN_FAILURE;
        return std::nullopt;
    }
}

// Needs `r.stamp` set beforehand, because the second test compares it with the stamp in the
// existing bitmap. Without a source neither test can succeed, so whatever has the output's name
// raises Exists.
void judgeTaken(Replacement &r, const std::optional<platform::FileIdentity> &source)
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
        throw platform::Error(platform::ErrorCode::Exists, QStringLiteral("%1 already exists").arg(r.output.text));
}

void writeAll(HANDLE file, const QByteArray &data, const platform::NativeName &path)
{
    qsizetype done = 0;
    while (done < data.size()) {
        // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 GiB: 2.5 GiB
        // is written as 1, 1 and 0.5 GiB if each call writes all it is given. A shorter write just
        // moves `done` by what was written.
        const DWORD want = DWORD(std::min<qsizetype>(data.size() - done, qsizetype(1) << 30));
        DWORD n = 0;
        if (!WriteFile(file, data.constData() + done, want, &n, nullptr))
            platform::raiseSystemError(QStringLiteral("Cannot write"), path, GetLastError());
        // A successful call that wrote nothing would otherwise repeat forever.
        if (n == 0)
            platform::raiseSystemError(QStringLiteral("Cannot write"), path, ERROR_DISK_FULL);
        done += n;
    }
}

} // namespace

// Drops the error code, so an empty result covers a missing name as well as one that could not be
// looked at; lookOrRaise() keeps the two apart.
std::optional<platform::FileIdentity> findIdentity(const Replacement &r, const platform::NativeName &name)
{
    DWORD err;
    const std::optional<Look> found = look(r, name, err);
    return found ? std::optional(found->identity) : std::nullopt;
}

std::optional<Look> lookOrRaise(const Replacement &r, const platform::NativeName &name)
{
    DWORD err;
    std::optional<Look> found = look(r, name, err);
    if (!found && !isMissing(err))
        platform::raiseSystemError(QStringLiteral("Cannot look at"), pathIn(*r.folder, name), err);
    return found;
}

// Every doubt answers false, be it a failed open, a file shorter than the header or a read error:
// judgeTaken() then raises Exists instead of letting the file be replaced.
bool isOurBitmapOf(const Replacement &r, const platform::NativeName &name, std::uint32_t stamp)
{
    const Handle file(openIn(*r.folder, name, GENERIC_READ));
    if (!file.valid() || !platform::isOrdinaryOpenFile(file.handle))
        return false;
    char header[kStampOffset + 4];
    try {
        if (platform::readFileAt(file.handle, 0, header, sizeof header, name) != qint64(sizeof header))
            return false;
    } catch (const platform::Error &) {
        return false;
    }
    // Same byte order as encodeBitmap() writes: stamp 0x01020304 is stored as 04 03 02 01.
    return header[0] == 'B' && header[1] == 'M' && qFromLittleEndian<quint32>(header + kStampOffset) == stamp;
}

void checkUnwritten(const Replacement &r, bool contentOnly)
{
    // Asks the open handle, not the name, so another file renamed over the source goes unnoticed
    // here; prepare() compares identities by name first.
    const platform::FileIdentity now = platform::FileIdentity::of(r.decoded.handle(), r.folder->pathOf(r.source));
    if (contentOnly ? !now.sameContentAs(r.decoded.identity()) : !(now == r.decoded.identity()))
        raiseChanged(r);
}

Replacement::~Replacement()
{
    // The handle must be closed first: prepare() opens the file without sharing, and Windows
    // refuses to delete it while such a handle is open.
    platform::closeNativeHandle(file);
    if (!temporary.isEmpty() && folder)
        DeleteFileW(platform::nativeChars(exactIn(*folder, temporary)));
}

// All checks come before the hidden file is created, so a refusal leaves nothing on disk. If a
// later step raises, the destructor of `r` deletes the file.
void prepare(Replacement &r, const std::shared_ptr<const platform::Folder> &folder, const platform::FileName &source,
             const platform::FileName &output, const QImage &frame, platform::PictureFile decoded)
{
    r.folder = folder;
    r.source = source;
    r.output = output;
    r.size = frame.size();

    // Empty when the source is gone: the checks are skipped, the stamp stays 0 and the bitmap is
    // still written.
    const std::optional<Look> now = lookOrRaise(r, source.native);
    if (now && !now->ordinary)
        throw platform::Error(platform::ErrorCode::NotAPicture,
                              QStringLiteral("%1 is not an ordinary file").arg(source.text));
    if (now) {
        r.decoded = decoded ? std::move(decoded) : platform::openPictureIn(folder.get(), source.native);
        // Another file moved over it, or this one written to, since it was
        // read: the bitmap would show what is no longer there.
        if (!now->identity.sameFile(r.decoded.identity()))
            raiseChanged(r);
        checkUnwritten(r);
        if (now->attributes & FILE_ATTRIBUTE_READONLY)
            throw platform::Error(platform::ErrorCode::ReadOnly, QStringLiteral("%1 is read-only").arg(source.text));
        r.stamp = stampOfContent(r.decoded.handle(), folder->pathOf(source));
        r.sourceLinks = now->links;
    }
    judgeTaken(r, now ? std::optional(now->identity) : std::nullopt);

    r.written = encodeBitmap(frame, r.stamp);
    // Starts as a name collision so that the loop is entered. Only further collisions try another
    // name, up to 16 in all; a different error ends the loop at once.
    DWORD err = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && r.file == platform::kNoHandle && isTaken(err); ++attempt) {
        r.temporary = hiddenNameFor(r.stamp);
        r.file = CreateFileW(platform::nativeChars(exactIn(*folder, r.temporary)), GENERIC_READ | GENERIC_WRITE, 0,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        err = r.file == platform::kNoHandle ? GetLastError() : ERROR_SUCCESS;
    }
    if (r.file == platform::kNoHandle) {
        // No file was made under this name, so the destructor must not delete whatever may have
        // it.
        r.temporary.clear();
        platform::raiseSystemError(QStringLiteral("Cannot create a file in"), folder->path(), err);
    }
    const platform::NativeName path = pathIn(*folder, r.temporary);
    r.bitmap = platform::FileIdentity::of(r.file, path);
    writeAll(r.file, r.written, path);
}

} // namespace storage
