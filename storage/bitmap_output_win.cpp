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

namespace platform {

namespace {

bool isMissing(DWORD err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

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

} // namespace

std::optional<FileIdentity> findIdentity(const Replacement &r, const NativeName &name)
{
    DWORD err;
    const std::optional<Look> found = look(r, name, err);
    return found ? std::optional(found->identity) : std::nullopt;
}

std::optional<Look> lookOrRaise(const Replacement &r, const NativeName &name)
{
    DWORD err;
    std::optional<Look> found = look(r, name, err);
    if (!found && !isMissing(err))
        raiseSystemError(QStringLiteral("Cannot look at"), pathIn(*r.folder, name), err);
    return found;
}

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

} // namespace platform
