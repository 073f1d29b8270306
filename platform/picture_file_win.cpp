// Opening a picture file on Windows and reading it at offsets.

#include "platform/picture_file.h"

#include "platform/error.h"
#include "platform/files_win_p.h"

#include <windows.h>

#include <algorithm>

namespace platform {

bool isOrdinaryOpenFile(NativeHandle file)
{
    return isOrdinaryOpen(file);
}

PictureFile openPictureIn(const Folder *folder, const NativeName &name)
{
    if (folder && (name.contains(u'\\') || name.contains(u'/')))
        throw Error(ErrorCode::NotFound, QStringLiteral("%1 is not a name of the folder").arg(name));
    const NativeName path = folder ? folder->pathOf(FileName::fromNative(name)) : name;
    // Others may go on reading, writing, renaming and removing it, as on
    // Linux: the saver renames and removes the source while it is open,
    // and its identity shows any change. A reparse point is first opened
    // as itself, never followed: a link is refused, one that holds the
    // file's data (see isOrdinary()) is opened again for its data, and must
    // be the same file.
    const auto open = [&](DWORD flags) {
        return CreateFileW(nativeChars(exactPath(path)), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    };
    const auto refuse = [&](HANDLE file) {
        closeNativeHandle(file);
        throw Error(ErrorCode::NotAPicture, QStringLiteral("%1 is not an ordinary file").arg(name));
    };
    HANDLE file = open(FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // A folder cannot be opened as a file at all.
        const DWORD attributes = GetFileAttributesW(nativeChars(exactPath(path)));
        if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            refuse(INVALID_HANDLE_VALUE);
        raiseSystemError(QStringLiteral("Cannot read"), name, err);
    }
    FILE_ATTRIBUTE_TAG_INFO tagged{};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!isOrdinaryOpen(file) || !attributesOf(file, tagged) || !GetFileInformationByHandle(file, &info))
        refuse(file);
    if (tagged.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        const HANDLE data = open(0);
        BY_HANDLE_FILE_INFORMATION again{};
        const bool same = data != INVALID_HANDLE_VALUE && GetFileInformationByHandle(data, &again) &&
                          again.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
                          again.nFileIndexHigh == info.nFileIndexHigh && again.nFileIndexLow == info.nFileIndexLow;
        CloseHandle(file);
        if (!same)
            refuse(data);
        file = data;
        info = again;
    }
    return PictureFile(file, identityFrom(file, info));
}

qint64 readFileAt(NativeHandle file, qint64 offset, void *into, qint64 count, const NativeName &path)
{
    qint64 done = 0;
    while (done < count) {
        // The offset goes with each read; the handle's own position, which
        // this moves, is used by nothing of ours.
        OVERLAPPED at{};
        const std::uint64_t from = std::uint64_t(offset + done);
        at.Offset = DWORD(from);
        at.OffsetHigh = DWORD(from >> 32);
        const DWORD want = DWORD(std::min<qint64>(count - done, qint64(1) << 30));
        DWORD n = 0;
        if (!ReadFile(file, static_cast<char *>(into) + done, want, &n, &at)) {
            const DWORD err = GetLastError();
            if (err == ERROR_HANDLE_EOF)
                break;
            raiseSystemError(QStringLiteral("Cannot read"), path, err);
        }
        if (n == 0)
            break; // the end, or the file shrank while we read: a decoder finds the picture cut short
        done += n;
    }
    return done;
}

qint64 ordinaryFileSize(NativeHandle file)
{
    const BY_HANDLE_FILE_INFORMATION info =
        informationOf(file, QStringLiteral("the picture"), QStringLiteral("Cannot read"));
    if (!isOrdinaryOpen(file))
        throw Error(ErrorCode::NotAPicture, QStringLiteral("The picture is not an ordinary file"));
    return qint64((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

} // namespace platform
