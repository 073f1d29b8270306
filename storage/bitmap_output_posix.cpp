// The first steps of a replacement on Linux: looking at the source and at
// what has the output's name, and writing the bitmap under a hidden name,
// all relative to the folder's descriptor.

#include "storage/bitmap_output.h"
#include "storage/bitmap_output_p.h"

#include "platform/error.h"
#include "storage/hidden_files_p.h"
#include "storage/posix_calls_p.h"

#include <QtEndian>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace storage {

namespace {

void writeAll(int fd, const QByteArray &data, const QByteArray &path)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            platform::raiseSystemError(QStringLiteral("Cannot write"), path, n < 0 ? errno : ENOSPC);
        done += n;
    }
}

// True when the file `name` is a bitmap we wrote for a source stamped
// `stamp`.
bool isOurBitmapOf(int dirfd, const QByteArray &name, std::uint32_t stamp)
{
    Descriptor file(::openat(dirfd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char header[kStampOffset + 4];
    if (::pread(file.fd, header, sizeof header, 0) != ssize_t(sizeof header))
        return false;
    return header[0] == 'B' && header[1] == 'M' && qFromLittleEndian<quint32>(header + kStampOffset) == stamp;
}

// True when the folder's only entry that a case-insensitive lookup of
// `output` can find is `source`'s own: on a file system that folds case,
// `output` then names the very file `source` names.
bool onlyCaseVariantIsSource(int dirfd, const QByteArray &output, const QByteArray &source)
{
    const int listed = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return false; // cannot tell: it counts as another file
    }
    int variants = 0;
    bool sourceFound = false;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArrayView name(entry->d_name);
        if (name.size() == output.size() && name.compare(output, Qt::CaseInsensitive) == 0) {
            ++variants;
            sourceFound = sourceFound || name == source;
        }
    }
    ::closedir(dir);
    return variants == 1 && sourceFound;
}

// True when `output` names the very file `source` names: the same inode,
// or, on a case-insensitive file system in user space (which numbers each
// spelling apart), a spelling of the source's name that the folder has no
// entry of its own for. The listing decides, not the two spellings' sizes
// and times: the kernel may still hold those of a spelling looked up
// before a rename, for as long as it caches a user-space file system's
// answers.
bool isTheSourceItself(const Replacement &r, const platform::FileIdentity &taken, const platform::FileIdentity &source)
{
    if (taken.sameFile(source))
        return true;
    const bool caseVariant = r.output.native.size() == r.source.native.size() &&
                             r.output.native.compare(r.source.native, Qt::CaseInsensitive) == 0;
    return caseVariant && taken.device == source.device &&
           onlyCaseVariantIsSource(r.dirfd(), r.output.native, r.source.native);
}

// Whether the file now named like the output may be replaced, and as what;
// records what it is in `r`.
void judgeTaken(Replacement &r, const std::optional<platform::FileIdentity> &source)
{
    struct stat st {};
    const std::optional<platform::FileIdentity> taken = identityOf(r, r.output.native, &st);
    if (!taken)
        return;
    r.takenIdentity = *taken;
    if (source && (r.output.native == r.source.native || isTheSourceItself(r, *taken, *source)))
        r.taken = Replacement::Taken::Source;
    else if (source && isOurBitmapOf(r.dirfd(), r.output.native, r.stamp))
        r.taken = Replacement::Taken::OurBitmap;
    else
        throw platform::Error(platform::ErrorCode::Exists, QStringLiteral("%1 already exists").arg(r.output.text));
}

} // namespace

bool canNameUnnamedFiles()
{
    // Naming an unnamed file goes through its descriptor's entry here;
    // linkat's AT_EMPTY_PATH would need a privilege.
    static const bool procMounted = ::access("/proc/self/fd", X_OK) == 0;
    return procMounted;
}

QByteArray bitmapPath(const Replacement &r)
{
    return r.folder->path() + '/' + (r.temporary.isEmpty() ? r.output.native : r.temporary);
}

std::optional<platform::FileIdentity> findIdentity(const Replacement &r, const QByteArray &name, struct stat *st)
{
    struct stat own {};
    struct stat &s = st ? *st : own;
    if (::fstatat(r.dirfd(), name.constData(), &s, AT_SYMLINK_NOFOLLOW) == 0)
        return platform::FileIdentity::of(s);
    return std::nullopt;
}

std::optional<platform::FileIdentity> identityOf(const Replacement &r, const QByteArray &name, struct stat *st)
{
    if (std::optional<platform::FileIdentity> found = findIdentity(r, name, st))
        return found;
    if (errno != ENOENT)
        platform::raiseSystemError(QStringLiteral("Cannot look at"),
                                   r.folder->pathOf(platform::FileName::fromNative(name)), errno);
    return std::nullopt;
}

void checkUnwritten(const Replacement &r, bool)
{
    // Size and content time only: the inode time also moves when any name
    // of the file is renamed or removed (a second hard link converted
    // before this one), which is no change of the picture.
    struct stat st {};
    if (::fstat(r.decoded.handle(), &st) != 0)
        platform::raiseSystemError(QStringLiteral("Cannot look at"), r.folder->pathOf(r.source), errno);
    if (!platform::FileIdentity::of(st).sameContentAs(r.decoded.identity()))
        raiseChanged(r);
}

Replacement::~Replacement()
{
    if (file >= 0)
        ::close(file);
    if (!temporary.isEmpty() && folder)
        ::unlinkat(dirfd(), temporary.constData(), 0);
}

void prepare(Replacement &r, const std::shared_ptr<const platform::Folder> &folder, const platform::FileName &source,
             const platform::FileName &output, const QImage &frame, platform::PictureFile decoded)
{
    r.folder = folder;
    r.source = source;
    r.output = output;
    r.size = frame.size();

    struct stat st {};
    const std::optional<platform::FileIdentity> now = identityOf(r, source.native, &st);
    if (now && !S_ISREG(st.st_mode))
        throw platform::Error(platform::ErrorCode::NotAPicture,
                              QStringLiteral("%1 is not an ordinary file").arg(source.text));
    if (now) {
        r.decoded = decoded ? std::move(decoded) : platform::openPictureIn(r.folder.get(), source.native);
        // Another file renamed over it, or this one written to, since it
        // was read: the bitmap would show what is no longer there.
        if (!now->sameFile(r.decoded.identity()))
            raiseChanged(r);
        checkUnwritten(r);
        // Anyone who may write to a folder may remove its files, whatever
        // their own permissions; a file that may not be written to, by its
        // bits or by what this user may do, is meant to stay.
        const bool writable =
            (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
            ::faccessat(r.dirfd(), source.native.constData(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
        if (!writable)
            throw platform::Error(platform::ErrorCode::ReadOnly, QStringLiteral("%1 is read-only").arg(source.text));
        r.stamp = stampOfContent(r.decoded.handle(), r.folder->pathOf(source));
        r.sourceLinks = st.st_nlink;
        r.mode = st.st_mode & 0777;
    }
    judgeTaken(r, now);

    r.written = encodeBitmap(frame, r.stamp);
    // A bitmap bound for a free name is written as a file without a name,
    // given one only once it is durable: flushing it then writes the file
    // alone, where flushing a new name makes some file systems (ext4
    // without a journal) write out the whole folder as well, and a run
    // killed before that leaves nothing behind. The other cases exchange
    // names, for which the bitmap needs one of its own; and file systems
    // without unnamed files (FAT, exFAT) get the hidden name too.
    if (r.taken == Replacement::Taken::No && canNameUnnamedFiles())
        r.file = ::openat(r.dirfd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    for (int attempt = 0; attempt < 16 && r.file < 0; ++attempt) {
        r.temporary = hiddenNameFor(r.stamp);
        r.file =
            ::openat(r.dirfd(), r.temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (r.file < 0 && errno != EEXIST)
            break;
    }
    if (r.file < 0) {
        const int err = errno;
        r.temporary.clear();
        platform::raiseSystemError(QStringLiteral("Cannot create a file in"), folder->path(), err);
    }
    struct stat made {};
    if (::fstat(r.file, &made) != 0)
        platform::raiseSystemError(QStringLiteral("Cannot write"), bitmapPath(r), errno);
    r.bitmap = platform::FileIdentity::of(made);
    // The bitmap takes the picture's place, and its permission bits with
    // it, whatever the umask. File systems without modes (FAT) refuse or
    // ignore this; the bits they show are the mount's anyway.
    // We must still read it back, so its owner keeps reading and writing.
    if (r.mode != 0)
        ::fchmod(r.file, mode_t(r.mode | S_IRUSR | S_IWUSR));
    writeAll(r.file, r.written, bitmapPath(r));
}

} // namespace storage
