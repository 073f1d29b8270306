// The platform layer on Windows: HANDLEs, UTF-16 names taken and given
// exactly, and paths with the "\\?\" prefix, so that the system neither
// shortens nor normalises a name (a trailing dot or blank stays).

#include "platform/files.h"
#include "platform/files_win_p.h"

#include "platform/error.h"
#include "platform/picture_file.h"

#include <QDir>

#include <windows.h>

#include <cwchar>
#include <limits>

namespace platform {

std::uint64_t raiseDescriptorLimit()
{
    return 0; // handles have no per-process limit to raise here
}

std::uint64_t descriptorsLeft()
{
    return std::numeric_limits<std::uint64_t>::max();
}

const NativeHandle kNoHandle = INVALID_HANDLE_VALUE;

namespace {

// The 100-nanosecond ticks of a FILETIME or LARGE_INTEGER time as a
// timespec; the epoch stays Windows' own (1601), since times are only
// compared.
timespec timeOf(std::uint64_t ticks)
{
    timespec t{};
    t.tv_sec = time_t(ticks / 10'000'000);
    t.tv_nsec = long(ticks % 10'000'000) * 100;
    return t;
}

std::uint64_t ticksOf(const FILETIME &time)
{
    return (std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether `path` must be made absolute and rid of "." and ".." (and of
// "/") before it is exact. Resolving changes nothing else of a path that
// needs it; one that does not is left alone, so that a folder whose name
// ends in a dot or a blank keeps it.
bool needsResolving(const NativeName &path)
{
    if (path.startsWith(QLatin1String("\\\\?\\")))
        return false;
    const bool drive = path.size() >= 3 && path[1] == u':' && path[2] == u'\\';
    const bool absolute = drive || path.startsWith(QLatin1String("\\\\"));
    if (!absolute || path.contains(u'/'))
        return true;
    for (const QStringView part : QStringView(path).split(u'\\'))
        if (part == u"." || part == u"..")
            return true;
    return false;
}

HANDLE openFolderHandle(const NativeName &path, DWORD access, DWORD share)
{
    // FILE_FLAG_BACKUP_SEMANTICS is what opens a folder at all.
    return CreateFileW(nativeChars(exactPath(path)), access, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
}

} // namespace

QString exactly(const wchar_t *chars, size_t length)
{
    return QString(reinterpret_cast<const QChar *>(chars), qsizetype(length));
}

bool isOrdinary(DWORD attributes, DWORD reparseTag)
{
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        return false;
    return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !IsReparseTagNameSurrogate(reparseTag);
}

bool attributesOf(HANDLE file, FILE_ATTRIBUTE_TAG_INFO &info)
{
    return GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info);
}

bool isOrdinaryOpen(HANDLE file)
{
    FILE_ATTRIBUTE_TAG_INFO info{};
    return attributesOf(file, info) && isOrdinary(info.FileAttributes, info.ReparseTag) &&
           GetFileType(file) == FILE_TYPE_DISK;
}

BY_HANDLE_FILE_INFORMATION informationOf(HANDLE file, const NativeName &path, const QString &operation)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        raiseSystemError(operation, path, GetLastError());
    return info;
}

FileIdentity identityFrom(HANDLE file, const BY_HANDLE_FILE_INFORMATION &info)
{
    FileIdentity identity;
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size = std::int64_t((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    identity.modified = timeOf(ticksOf(info.ftLastWriteTime));
    // The change time (of the file's metadata) is only in the basic
    // information; where the file system gives none, the content time
    // stands in for it.
    FILE_BASIC_INFO basic{};
    identity.changed = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)
                           ? timeOf(std::uint64_t(basic.ChangeTime.QuadPart))
                           : identity.modified;
    return identity;
}

const NativeChar *nativeChars(const NativeName &name)
{
    return reinterpret_cast<const wchar_t *>(name.utf16());
}

NativeName nativeNameOf(const NativeChar *chars)
{
    return exactly(chars, std::wcslen(chars));
}

NativeName exactPath(const NativeName &path)
{
    if (path.startsWith(QLatin1String("\\\\?\\")))
        return path;
    if (path.size() >= 2 && path[1] == u':' && path[0].isLetter()) {
        if (path.size() == 2)
            return QLatin1String("\\\\?\\") + path + u'\\';
        if (path[2] == u'\\')
            return QLatin1String("\\\\?\\") + path;
    }
    if (path.startsWith(QLatin1String("\\\\")))
        return QLatin1String("\\\\?\\UNC\\") + path.mid(2);
    return path;
}

NativeName nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString pathText(const NativeName &path)
{
    return path;
}

NativeError lastNativeError()
{
    return GetLastError();
}

void closeNativeHandle(NativeHandle handle)
{
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
        CloseHandle(handle);
}

void raiseSystemError(const QString &operation, const NativeName &path, NativeError err)
{
    ErrorCode code = ErrorCode::Io;
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        code = ErrorCode::NotFound;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        code = ErrorCode::Exists;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        code = ErrorCode::ReadOnly;
        break;
    default:
        break;
    }
    throw Error(code, QStringLiteral("%1 %2: %3").arg(operation, path, qt_error_string(int(err)).trimmed()));
}

FileName FileName::fromNative(const NativeName &native)
{
    return {native, native};
}

FileName FileName::fromText(const QString &text)
{
    return {text, text};
}

NativeName programFolder()
{
    // The file that is running, whatever the command line says; its path
    // may pass MAX_PATH, so the buffer grows until the name fits.
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size()));
        if (n == 0)
            raiseSystemError(QStringLiteral("Cannot find"), QStringLiteral("the program's own folder"), GetLastError());
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        exe.resize(exe.size() * 2);
    }
    const size_t separator = exe.find_last_of(L'\\');
    if (separator == std::wstring::npos)
        throw Error(ErrorCode::NotFound, QStringLiteral("The program's own folder cannot be found"));
    return exactly(exe.data(), separator);
}

NativeName fullPath(const NativeName &folder, const FileName &name)
{
    if (folder.endsWith(u'\\'))
        return folder + name.native;
    return folder + u'\\' + name.native;
}

struct DirectoryListing::State {
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW found{};
    bool pending = false; // `found` holds an entry not yet looked at
};

DirectoryListing::DirectoryListing(const NativeName &folder) : folder_(folder), state_(new State)
{
    const NativeName pattern = exactPath(fullPath(folder, FileName::fromNative(QStringLiteral("*"))));
    state_->find = FindFirstFileExW(nativeChars(pattern), FindExInfoBasic, &state_->found, FindExSearchNameMatch,
                                    nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (state_->find != INVALID_HANDLE_VALUE) {
        state_->pending = true;
        return;
    }
    const DWORD err = GetLastError();
    // A folder without any entry (a drive's root may have no "." or "..").
    if (err != ERROR_FILE_NOT_FOUND)
        raiseSystemError(QStringLiteral("Cannot list the folder"), folder, err);
}

DirectoryListing::~DirectoryListing()
{
    if (state_->find != INVALID_HANDLE_VALUE)
        FindClose(state_->find);
}

std::optional<FileName> DirectoryListing::next()
{
    State &s = *state_;
    while (s.find != INVALID_HANDLE_VALUE) {
        if (!s.pending) {
            if (!FindNextFileW(s.find, &s.found)) {
                const DWORD err = GetLastError();
                if (err != ERROR_NO_MORE_FILES)
                    raiseSystemError(QStringLiteral("Cannot list the folder"), folder_, err);
                return std::nullopt;
            }
        }
        s.pending = false;
        const DWORD attributes = s.found.dwFileAttributes;
        // As the toolkit lists ordinary files: no folders (".", ".." among
        // them), no hidden or system files, and no reparse points.
        // A reparse point's tag is in dwReserved0.
        if (isOrdinary(attributes, s.found.dwReserved0) &&
            (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == 0)
            return FileName::fromNative(exactly(s.found.cFileName, std::wcslen(s.found.cFileName)));
    }
    return std::nullopt;
}

bool isOrdinaryFile(const NativeName &path)
{
    const HANDLE file = CreateFileW(nativeChars(exactPath(path)), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ordinary = isOrdinaryOpen(file);
    CloseHandle(file);
    return ordinary;
}

qint64 fileSizeIn(const Folder *folder, const NativeName &name)
{
    // The attributes of the entry itself: a link's are its own.
    const NativeName path = folder ? folder->pathOf(FileName::fromNative(name)) : name;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(nativeChars(exactPath(path)), GetFileExInfoStandard, &data))
        return -1;
    return qint64((quint64(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

FileIdentity FileIdentity::of(NativeHandle file, const NativeName &path)
{
    return identityFrom(file, informationOf(file, path, QStringLiteral("Cannot look at")));
}

std::shared_ptr<Folder> Folder::open(const NativeName &folder)
{
    // A drive's root is its letter, colon and separator: "C:" alone would
    // be the working folder on that drive (a program in a drive's root has
    // "C:" as its folder).
    const NativeName given = folder.size() == 2 && folder[1] == u':' ? folder + u'\\' : folder;
    // The folder's own path once: exact paths ("\\?\") are taken as they
    // are, so "." and ".." must be gone from it. Its files' names are
    // added to it as they are.
    NativeName path = given;
    std::wstring full(MAX_PATH, L'\0');
    while (needsResolving(given)) {
        const DWORD n = GetFullPathNameW(nativeChars(given), DWORD(full.size()), full.data(), nullptr);
        if (n == 0)
            raiseSystemError(QStringLiteral("Cannot open the folder"), given, GetLastError());
        if (n < full.size()) {
            path = exactly(full.data(), n);
            break;
        }
        full.resize(n);
    }
    // Shared for reading and writing but not for deletion: while the run
    // holds it, the folder cannot be renamed or removed under it.
    const HANDLE handle = openFolderHandle(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (handle == INVALID_HANDLE_VALUE)
        raiseSystemError(QStringLiteral("Cannot open the folder"), path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        const DWORD err = GetLastError();
        CloseHandle(handle);
        if (info.dwFileAttributes != 0 && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            throw Error(ErrorCode::NotFound, QStringLiteral("%1 is not a folder").arg(path));
        raiseSystemError(QStringLiteral("Cannot open the folder"), path, err);
    }
    return std::shared_ptr<Folder>(new Folder(handle, path, identityFrom(handle, info)));
}

Folder::Folder(NativeHandle handle, NativeName path, const FileIdentity &identity)
    : handle_(handle), path_(std::move(path)), identity_(identity)
{
}

Folder::~Folder()
{
    CloseHandle(handle_);
}

void Folder::checkStillAtItsPath() const
{
    const HANDLE now =
        openFolderHandle(path_, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    bool same = false;
    if (now != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        same = GetFileInformationByHandle(now, &info) && identityFrom(now, info).sameFile(identity_);
        CloseHandle(now);
    }
    if (!same)
        throw Error(ErrorCode::NotFound, QStringLiteral("%1 is no longer the folder the run began in").arg(path_));
}

FolderLock Folder::lockForRun()
{
    // Named after the folder's volume and file index, so every path to the
    // folder finds the same lock; it lives while a handle to it is open,
    // and the system closes the handles of a process that dies.
    const QString name = QStringLiteral("Local\\Pelorin-run-%1-%2")
                             .arg(identity_.device, 8, 16, QLatin1Char('0'))
                             .arg(identity_.inode, 16, 16, QLatin1Char('0'));
    const HANDLE lock = CreateEventW(nullptr, TRUE, FALSE, nativeChars(name));
    if (lock && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(lock);
        return FolderLock();
    }
    // Held, or (no object could be made) held in name only: the run goes
    // on as it would have without a lock.
    return FolderLock(lock);
}

void FolderLock::unlock()
{
    closeNativeHandle(handle_);
    handle_ = kNoHandle;
}

} // namespace platform
