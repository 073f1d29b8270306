// The hidden files of a run on Linux: renaming without replacing, keeping
// a file in sight, and the clean-up of what an interrupted run left.

#include "storage/hidden_files_p.h"

#include "storage/posix_calls_p.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Whether the leftover `name` of `dirfd`, stamped `stamp`, is what a run
// of ours left there (see isOurLeftover()).
bool isOurLeftoverIn(int dirfd, const char *name, std::uint32_t stamp)
{
    Descriptor file(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return isOurLeftover(file.fd, st.st_size, name, stamp);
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
    struct stat st {};
    if (::fstatat(dirfd, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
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

int removeLeftovers(const Folder &folder)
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
        const std::optional<std::uint32_t> stamp = stampInHiddenName(entry->d_name);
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

void removeHiddenFile(const Folder &folder, const NativeName &name)
{
    ::unlinkat(folder.handle(), name.constData(), 0);
}

} // namespace platform
