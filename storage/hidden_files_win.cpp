// The hidden files of a run on Windows and the calls on a folder's names
// that every step shares: exact paths, moves written through, keeping a
// file in sight, and the clean-up of what an interrupted run left.

#include "storage/bitmap_output.h"
#include "storage/hidden_files_p.h"
#include "storage/win_calls_p.h"

#include "platform/error.h"

#include <vector>

namespace storage {

platform::NativeName pathIn(const platform::Folder &folder, const platform::NativeName &name)
{
    return folder.pathOf(platform::FileName::fromNative(name));
}

platform::NativeName exactIn(const platform::Folder &folder, const platform::NativeName &name)
{
    return platform::exactPath(pathIn(folder, name));
}

HANDLE openIn(const platform::Folder &folder, const platform::NativeName &name, DWORD access)
{
    constexpr DWORD kEveryone = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return CreateFileW(platform::nativeChars(exactIn(folder, name)), access, kEveryone, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

DWORD move(const platform::Folder &folder, const platform::NativeName &from, const platform::NativeName &to,
           bool replacing)
{
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replacing ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExW(platform::nativeChars(exactIn(folder, from)), platform::nativeChars(exactIn(folder, to)), flags)
               ? ERROR_SUCCESS
               : GetLastError();
}

bool isTaken(DWORD err)
{
    return err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
}

platform::NativeName keepVisible(const platform::Folder &folder, const platform::NativeName &hidden,
                                 const platform::NativeName &wanted)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const platform::NativeName name = attempt == 0   ? wanted
                                          : attempt == 1 ? wanted + QStringLiteral(".recovered")
                                                         : wanted + QStringLiteral(".recovered-%1").arg(attempt);
        const DWORD err = move(folder, hidden, name);
        if (err == ERROR_SUCCESS)
            return name;
        if (!isTaken(err))
            break;
    }
    return platform::NativeName();
}

void removeHiddenFile(const platform::Folder &folder, const platform::NativeName &name)
{
    DeleteFileW(platform::nativeChars(exactIn(folder, name)));
}

int removeLeftovers(const platform::Folder &folder)
{
    WIN32_FIND_DATAW found{};
    // Ours (".pl…") and those of earlier versions (".pelorin-…"); the names
    // are told apart below.
    const platform::NativeName pattern = platform::exactPath(pathIn(folder, QStringLiteral(".p*")));
    const HANDLE find =
        FindFirstFileExW(platform::nativeChars(pattern), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    // The names first, so that removing and renaming do not disturb the
    // listing.
    std::vector<platform::NativeName> names;
    do
        names.push_back(platform::nativeNameOf(found.cFileName));
    while (FindNextFileW(find, &found));
    FindClose(find);

    int removed = 0;
    for (const platform::NativeName &name : names) {
        // Our names are ASCII; any other character becomes one that none
        // of them has.
        const std::optional<std::uint32_t> stamp = stampInHiddenName(name.toLatin1());
        if (!stamp)
            continue;
        bool ours = false;
        {
            const Handle file(openIn(folder, name, GENERIC_READ));
            BY_HANDLE_FILE_INFORMATION info{};
            ours = file.valid() && GetFileInformationByHandle(file.handle, &info) &&
                   platform::isOrdinaryOpenFile(file.handle) &&
                   isOurLeftover(file.handle, qint64((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow),
                                 name, *stamp);
        }
        if (ours)
            removed += DeleteFileW(platform::nativeChars(exactIn(folder, name))) ? 1 : 0;
        else
            keepVisible(folder, name, name.mid(1)); // not what we left: the user's, and it stays in sight
    }
    return removed;
}

} // namespace storage
