// The hidden files of a run on Linux: renaming without replacing, keeping
// a file in sight, and the clean-up of what an interrupted run left.

#include "storage/hidden_files_p.h"

#include "storage/bitmap_output.h"
#include "storage/posix_calls_p.h"

#include "platform/error.h"

#include <QtEndian>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace storage {

namespace {

// Whether the leftover `name` of `dirfd`, stamped `stamp`, is what a run
// of ours left there (see isOurLeftover()).
bool isOurLeftoverIn(int dirfd, const char *name, StampInName stamp)
{
    Descriptor file(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return isOurLeftover(file.fd, st.st_size, name, stamp.stamp, stamp.bits);
}

// The stamp in the header of the file `name` of `dirfd` when it begins
// as a bitmap of ours does, or 0.
std::uint32_t bitmapStampOf(int dirfd, const QByteArray &name)
{
    Descriptor file(::openat(dirfd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    char header[kStampOffset + 4];
    if (file.fd < 0 || ::pread(file.fd, header, sizeof header, 0) != ssize_t(sizeof header) || header[0] != 'B' ||
        header[1] != 'M')
        return 0;
    return qFromLittleEndian<quint32>(header + kStampOffset);
}

// Gives the file moved aside to `aside` its name `name` back; where that
// name holds our bitmap of its content (the run was stopped after the
// bitmap took the name), it is no longer needed and goes.
void restoreMovedAside(int dirfd, const QByteArray &aside, const QByteArray &name)
{
    struct stat st {};
    if (::fstatat(dirfd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            keepVisible(dirfd, aside, name);
        return;
    }
    Descriptor file(::openat(dirfd, aside.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const std::uint32_t placed = bitmapStampOf(dirfd, name);
    bool replaced = false;
    if (placed != 0) {
        // A source has the stamp of its content; our earlier bitmap, moved
        // aside for a new one, carries its source's stamp as the new one does.
        const std::uint32_t own = bitmapStampOf(dirfd, aside);
        try {
            replaced = own == placed || stampOfContent(file.fd, aside) == placed;
        } catch (const platform::Error &) {
        }
    }
    if (replaced)
        ::unlinkat(dirfd, aside.constData(), 0);
    else
        keepVisible(dirfd, aside, name); // the name was taken by another file: beside it
}

// 0 when `name` of `dirfd` is free, EEXIST when it is taken, or the errno
// of a look that failed. A case-insensitive file system in user space
// numbers each spelling of a name apart, and the kernel keeps what it was
// told of one for a while: just after a file was renamed away, another
// spelling of its old name still looks taken. An ordinary file is
// therefore also opened, which asks the file system itself.
int nameIsFree(int dirfd, const QByteArray &name)
{
    struct stat st {};
    if (::fstatat(dirfd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISREG(st.st_mode))
        return EEXIST;
    const int fd = ::openat(dirfd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? 0 : EEXIST;
    ::close(fd);
    return EEXIST;
}

} // namespace

int renameNoReplace(int dirfd, const QByteArray &from, const QByteArray &to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(dirfd, from.constData(), dirfd, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
#endif
    if (::linkat(dirfd, from.constData(), dirfd, to.constData(), 0) == 0) {
        ::unlinkat(dirfd, from.constData(), 0);
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)
        return errno;
    if (const int err = nameIsFree(dirfd, to); err != 0)
        return err;
    return ::renameat(dirfd, from.constData(), dirfd, to.constData()) == 0 ? 0 : errno;
}

QByteArray keepVisible(int dirfd, const QByteArray &hidden, const QByteArray &wanted)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = attempt == 0   ? wanted
                                : attempt == 1 ? wanted + ".recovered"
                                               : wanted + ".recovered-" + QByteArray::number(attempt);
        const int err = renameNoReplace(dirfd, hidden, name);
        if (err == 0)
            return name;
        if (err != EEXIST)
            break;
    }
    return QByteArray();
}

int removeLeftovers(const platform::Folder &folder)
{
    // A descriptor of its own, so the listing has its own position.
    const int listed = ::openat(folder.handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return 0;
    }
    int removed = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (const std::optional<QByteArray> name = nameBeforeAside(QByteArray(entry->d_name))) {
            restoreMovedAside(folder.handle(), QByteArray(entry->d_name), *name);
            continue;
        }
        const std::optional<StampInName> stamp = stampPartInHiddenName(entry->d_name);
        if (!stamp)
            continue;
        if (isOurLeftoverIn(folder.handle(), entry->d_name, *stamp)) {
            removed += ::unlinkat(folder.handle(), entry->d_name, 0) == 0;
        } else {
            // Not what we left: the user's, and it stays in sight.
            keepVisible(folder.handle(), entry->d_name, QByteArray(entry->d_name + 1));
        }
    }
    ::closedir(dir);
    return removed;
}

std::vector<platform::FileName> namesMovedAside(const platform::NativeName &folder)
{
    std::vector<platform::FileName> names;
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::optional<QByteArray> name = nameBeforeAside(QByteArray(entry->d_name));
        struct stat st {};
        if (name && ::fstatat(::dirfd(dir), name->constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
            ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.push_back(platform::FileName::fromNative(*name));
    }
    ::closedir(dir);
    return names;
}

void removeHiddenFile(const platform::Folder &folder, const platform::NativeName &name)
{
    ::unlinkat(folder.handle(), name.constData(), 0);
}

} // namespace storage
