// Picture saving that never loses a picture: what it replaces, what it
// refuses, what a full disk or an undeletable source leaves behind, and a
// source that changed after it was read.

#include "storage/bitmap_output.h"
#include "storage/bitmap_committer.h"
#include "storage/bitmap_output_p.h"
#include "platform/error.h"
#include "storage/hidden_files_p.h"
#include "storage/posix_calls_p.h"
#include "platform/picture_file.h"
#include "codecs/picture.h"
#include "support/files.h"
#include "support/printers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>

namespace {

QImage frame(QColor colour = QColor(10, 200, 30))
{
    QImage image(98, 98, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

class Folder : public testing::Test, public TestFolder {
public: // the tables change folders through these
    QByteArray path() const { return QFile::encodeName(dir.path()); }
    QByteArray nativeAt(const QString &name) const { return QFile::encodeName(at(name)); }
    // `decoded`: the source as it was opened to be read; by default it is
    // opened now.
    void replace(const QString &source, const QString &output, const QImage &image = frame(),
                 const platform::PictureFile &decoded = platform::PictureFile()) const
    {
        storage::replaceWithBitmap(platform::Folder::open(path()), platform::FileName::fromText(source),
                                   platform::FileName::fromText(output), image, decoded);
    }
    platform::PictureFile open(const QString &name) const
    {
        return platform::openPictureIn(platform::Folder::open(path()).get(), QFile::encodeName(name));
    }
    platform::Error failureOf(const QString &source, const QString &output,
                              const platform::PictureFile &decoded = platform::PictureFile()) const
    {
        try {
            replace(source, output, frame(), decoded);
        } catch (const platform::Error &e) {
            return e;
        }
        ADD_FAILURE() << "no error raised";
        return platform::Error(platform::ErrorCode::Limit, QStringLiteral("none"));
    }
    platform::ErrorCode failureCodeOf(const QString &source, const QString &output) const
    {
        return failureOf(source, output).code();
    }
    // Leaves `source` and its finished bitmap under `output`, as a run
    // killed between placing the bitmap and removing the source does.
    void stopBeforeTheRemoval(const QString &source, const QString &output) const
    {
        ASSERT_EQ(::link(nativeAt(source).constData(), nativeAt("hold").constData()), 0);
        ASSERT_NO_THROW(replace(source, output));
        ASSERT_EQ(::link(nativeAt("hold").constData(), nativeAt(source).constData()), 0);
        ASSERT_EQ(::unlink(nativeAt("hold").constData()), 0);
    }
};

TEST_F(Folder, ReplacesTheSourceByTheBitmap)
{
    put("photo.jpg", "jpeg bytes");
    replace("photo.jpg", "photo.bmp");
    EXPECT_EQ(files(), QStringList{"photo.bmp"});
    EXPECT_EQ(QImage::fromData(contentOf("photo.bmp")).pixel(50, 50), frame().pixel(50, 50));
}

TEST_F(Folder, ReplacesABitmapUnderItsOwnName)
{
    put("photo.bmp", "old bitmap");
    replace("photo.bmp", "photo.bmp");
    EXPECT_EQ(files(), QStringList{"photo.bmp"});
    EXPECT_EQ(QImage::fromData(contentOf("photo.bmp")).size(), QSize(98, 98));
}

TEST_F(Folder, RefusesATakenNameAndChangesNothing)
{
    put("photo.jpg", "jpeg bytes");
    put("photo.bmp", "another file");
    EXPECT_EQ(failureCodeOf("photo.jpg", "photo.bmp"), platform::ErrorCode::Exists);
    EXPECT_EQ(contentOf("photo.jpg"), "jpeg bytes");
    EXPECT_EQ(contentOf("photo.bmp"), "another file");
    EXPECT_EQ(files(), (QStringList{"photo.bmp", "photo.jpg"}));
}

// The name can be taken after the run looked (another program saves a file
// there): the move that places a bitmap must then fail, not replace it.
TEST_F(Folder, PlacingOntoANameTakenSinceTheLookFailsAndKeepsBoth)
{
    for (const char *taken : {"file", "link", "folder"}) {
        SCOPED_TRACE(taken);
        put(".bitmap.tmp", "our bitmap");
        if (QByteArray(taken) == "file")
            put("photo.bmp", "another file");
        else if (QByteArray(taken) == "link")
            ASSERT_EQ(::symlink("elsewhere", QFile::encodeName(at("photo.bmp")).constData()), 0);
        else
            ASSERT_TRUE(QDir(dir.path()).mkdir("photo.bmp"));
        const int dirfd = ::open(path().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd, 0);
        EXPECT_EQ(storage::renameNoReplace(dirfd, ".bitmap.tmp", "photo.bmp"), EEXIST);
        ::close(dirfd);
        EXPECT_EQ(contentOf(".bitmap.tmp"), "our bitmap");
        if (QByteArray(taken) == "file")
            EXPECT_EQ(contentOf("photo.bmp"), "another file");
        else if (QByteArray(taken) == "link")
            EXPECT_EQ(QFileInfo(at("photo.bmp")).symLinkTarget(), QDir(dir.path()).filePath("elsewhere"));
        else
            EXPECT_TRUE(QFileInfo(at("photo.bmp")).isDir());
        QFile::remove(at(".bitmap.tmp"));
        if (!QFile::remove(at("photo.bmp")))
            QDir(dir.path()).rmdir("photo.bmp");
    }
}

// A bitmap bound for a free name is a file without a name until it takes
// that name: a run killed before leaves nothing, and the one link it gets
// can never replace what took the name meanwhile.
class UnnamedBitmap : public Folder {
protected:
    void SetUp() override
    {
        const int probe = ::open(path().constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (probe < 0)
            GTEST_SKIP() << "the file system of " << dir.path().toStdString() << " has no unnamed files";
        ::close(probe);
        put("photo.jpg", "jpeg bytes");
        auto &r = *batch.emplace_back(std::make_unique<storage::Replacement>());
        storage::prepare(r, platform::Folder::open(path()), platform::FileName::fromText("photo.jpg"),
                         platform::FileName::fromText("photo.bmp"), frame(), platform::PictureFile());
        storage::makeDurable(r);
    }
    storage::Batch batch;
    std::optional<std::pair<size_t, platform::Error>> failed;
};

TEST_F(UnnamedBitmap, HasNoEntryInTheFolderUntilItIsPlaced)
{
    EXPECT_EQ(files(), QStringList{"photo.jpg"});
    const std::vector<platform::NativeName> moved = storage::putInPlace(batch, failed);
    EXPECT_FALSE(failed);
    ASSERT_EQ(moved.size(), 1u);
    storage::removeHiddenFile(*batch.front()->folder, moved.front());
    EXPECT_EQ(files(), QStringList{"photo.bmp"});
    EXPECT_EQ(QImage::fromData(contentOf("photo.bmp")).pixel(50, 50), frame().pixel(50, 50));
}

TEST_F(UnnamedBitmap, NeverTakesANameTakenSinceTheLookAndLeavesNothing)
{
    put("photo.bmp", "another file");
    EXPECT_TRUE(storage::putInPlace(batch, failed).empty());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->second.code(), platform::ErrorCode::Exists);
    batch.clear();
    EXPECT_EQ(files(), (QStringList{"photo.bmp", "photo.jpg"}));
    EXPECT_EQ(contentOf("photo.bmp"), "another file");
    EXPECT_EQ(contentOf("photo.jpg"), "jpeg bytes");
}

TEST_F(Folder, ANewFileOfTheSourceNameIsNotTakenForTheConvertedOne)
{
    put("photo.jpg", "jpeg bytes");
    ASSERT_NO_THROW(replace("photo.jpg", "photo.bmp"));
    const QByteArray shrunk = contentOf("photo.bmp");
    put("photo.jpg", "JPEG BYTES"); // another picture of the same size, restored under that name
    EXPECT_EQ(failureCodeOf("photo.jpg", "photo.bmp"), platform::ErrorCode::Exists);
    EXPECT_EQ(contentOf("photo.bmp"), shrunk);
    EXPECT_EQ(contentOf("photo.jpg"), "JPEG BYTES");
}

// A run stopped between placing a bitmap and removing its source is
// finished by the next, wherever the pair has gone since: the stamp is the
// source's bytes, not where they are stored.
struct Rerun {
    const char *row;
    std::function<QString(const QString &folder)> move; // returns where the pair is now
    friend void PrintTo(const Rerun &r, std::ostream *out) { *out << r.row; }
};

class FinishesAStoppedRun : public Folder, public testing::WithParamInterface<Rerun> {};

TEST_P(FinishesAStoppedRun, ReplacingItsOwnBitmap)
{
    put("photo.jpg", "jpeg bytes");
    stopBeforeTheRemoval("photo.jpg", "photo.bmp");
    const QString now = GetParam().move(dir.path());
    ASSERT_NO_THROW(storage::replaceWithBitmap(platform::Folder::open(QFile::encodeName(now)),
                                               platform::FileName::fromText("photo.jpg"),
                                               platform::FileName::fromText("photo.bmp"), frame(Qt::blue)));
    EXPECT_EQ(QDir(now).entryList(QDir::Files | QDir::Hidden), QStringList{"photo.bmp"});
    EXPECT_EQ(QImage(QDir(now).filePath("photo.bmp")).pixel(1, 1), QColor(Qt::blue).rgb());
}

INSTANTIATE_TEST_SUITE_P(Table, FinishesAStoppedRun,
                         testing::Values(Rerun{"in_place", [](const QString &folder) { return folder; }},
                                         Rerun{"folder_copied_to_new_files_and_times",
                                               [](const QString &folder) {
                                                   const QString copy = folder + "/copy";
                                                   QDir().mkdir(copy);
                                                   for (const QString name : {"photo.jpg", "photo.bmp"}) {
                                                       QFile::copy(folder + "/" + name, copy + "/" + name);
                                                       QFile::remove(folder + "/" + name);
                                                   }
                                                   return copy;
                                               }}),
                         [](const auto &info) { return std::string(info.param.row); });

TEST_F(Folder, AnOutputNameThatIsAnotherLinkOfTheSourceIsItsOwn)
{
    put("photo.JPG", "jpeg bytes");
    ASSERT_EQ(::link(nativeAt("photo.JPG").constData(), nativeAt("photo.bmp").constData()), 0);
    ASSERT_NO_THROW(replace("photo.JPG", "photo.bmp"));
    EXPECT_EQ(files(), QStringList{"photo.bmp"});
    EXPECT_EQ(QImage::fromData(contentOf("photo.bmp")).size(), QSize(98, 98));
}

// A source that is no longer what was read is kept as it is now, and gets
// no bitmap: the bitmap would show what is no longer there.
struct Change {
    const char *row;
    QString source;
    QString output;
    std::function<void(Folder &, const QString &name)> change; // after it was read
    friend void PrintTo(const Change &c, std::ostream *out) { *out << c.row; }
};

class SourceChanged : public Folder, public testing::WithParamInterface<Change> {};

TEST_P(SourceChanged, AfterItWasReadIsKeptAsItIsNow)
{
    const Change &c = GetParam();
    put(c.source, "the picture that was read");
    const platform::PictureFile decoded = open(c.source);
    c.change(*this, c.source);
    const QByteArray now = contentOf(c.source);
    const platform::Error error = failureOf(c.source, c.output, decoded);
    EXPECT_EQ(error.code(), platform::ErrorCode::Io);
    EXPECT_TRUE(error.text().contains("changed")) << error.text().toStdString();
    EXPECT_EQ(contentOf(c.source), now);
    EXPECT_EQ(files(), QStringList{c.source});
}

const auto renamedOver = [](Folder &f, const QString &name) {
    f.put("new", "a new version saved meanwhile");
    ASSERT_EQ(::rename(f.nativeAt("new").constData(), f.nativeAt(name).constData()), 0);
};
const auto writtenInPlace = [](Folder &f, const QString &name) {
    QFile file(f.at(name));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)); // same inode, same size
    file.write("THE PICTURE THAT WAS READ");
};
const auto grown = [](Folder &f, const QString &name) {
    QFile file(f.at(name));
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(" and more");
};

INSTANTIATE_TEST_SUITE_P(Table, SourceChanged,
                         testing::Values(Change{"renamed_over", "photo.jpg", "photo.bmp", renamedOver},
                                         Change{"written_in_place", "photo.jpg", "photo.bmp", writtenInPlace},
                                         Change{"grown", "photo.jpg", "photo.bmp", grown},
                                         Change{"own_name_renamed_over", "photo.bmp", "photo.bmp", renamedOver},
                                         Change{"own_name_written_in_place", "photo.bmp", "photo.bmp", writtenInPlace}),
                         [](const auto &info) { return std::string(info.param.row); });

TEST_F(Folder, KeepsAReadOnlySource)
{
    put("locked.jpg", "jpeg bytes");
    ASSERT_EQ(::chmod(QFile::encodeName(at("locked.jpg")).constData(), 0444), 0);
    EXPECT_EQ(failureCodeOf("locked.jpg", "locked.bmp"), platform::ErrorCode::ReadOnly);
    EXPECT_EQ(files(), QStringList{"locked.jpg"});
    put("locked.bmp", "x");
    ASSERT_EQ(::chmod(QFile::encodeName(at("locked.bmp")).constData(), 0400), 0);
    EXPECT_EQ(failureCodeOf("locked.bmp", "locked.bmp"), platform::ErrorCode::ReadOnly);
}

// Runs `body` as the unprivileged user "nobody" in a child process, with
// the folder handed to that user. Returns the child's exit status, or -1
// when this process cannot change user (it is not root).
int asNobody(const QString &folder, const std::function<int()> &body)
{
    const passwd *nobody = ::getpwnam("nobody");
    if (::getuid() != 0 || !nobody)
        return -1;
    if (::chown(QFile::encodeName(folder).constData(), nobody->pw_uid, nobody->pw_gid) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) != 100 ? WEXITSTATUS(status) : -1;
}

TEST_F(Folder, KeepsASourceTheUserMayNotWriteThoughItsBitsAllowIt)
{
    put("roots.jpg", "jpeg bytes"); // root's, 0644: only root may write to it
    ASSERT_EQ(::chmod(nativeAt("roots.jpg").constData(), 0644), 0);
    const int result = asNobody(dir.path(), [this] {
        try {
            replace("roots.jpg", "roots.bmp");
            return 1;
        } catch (const platform::Error &e) {
            return e.code() == platform::ErrorCode::ReadOnly ? 0 : 2;
        }
    });
    if (result < 0)
        GTEST_SKIP() << "only root can make a file of another owner and run as another user";
    EXPECT_EQ(result, 0) << "1: replaced; 2: another error than ReadOnly";
    EXPECT_EQ(files(), QStringList{"roots.jpg"});
    EXPECT_EQ(contentOf("roots.jpg"), "jpeg bytes");
}

TEST_F(Folder, TakesItsBitmapBackWhenTheSourceCannotBeRemoved)
{
    put("stuck.jpg", "jpeg bytes");
    const int fd = ::open(QFile::encodeName(at("stuck.jpg")).constData(), O_RDONLY);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
        ::close(fd);
        GTEST_SKIP() << "this file system or user cannot make a file immutable";
    }
    EXPECT_NE(failureCodeOf("stuck.jpg", "stuck.bmp"), platform::ErrorCode::Exists);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_EQ(files(), QStringList{"stuck.jpg"});
    EXPECT_EQ(contentOf("stuck.jpg"), "jpeg bytes");
}

TEST_F(Folder, SavesWhenTheSourceIsAlreadyGone)
{
    replace("gone.jpg", "gone.bmp");
    EXPECT_EQ(files(), QStringList{"gone.bmp"});
}

// The stamp of a source file holding `bytes`.
quint32 stampOfBytes(const QByteArray &bytes)
{
    QTemporaryDir scratch;
    const QString path = scratch.filePath("source");
    putFile(path, bytes);
    const platform::PictureFile source = platform::openPictureIn(nullptr, QFile::encodeName(path));
    return storage::stampOfContent(source.handle(), "source");
}

// Our hidden name for a file that belongs to the source stamped `stamp`.
QString hiddenName(quint32 stamp, const char *random)
{
    return QStringLiteral(".pelorin-%1%2.tmp").arg(stamp, 8, 16, QLatin1Char('0')).arg(QLatin1String(random));
}

TEST_F(Folder, RemovesOnlyItsOwnLeftovers)
{
    const QByteArray source = "the source, moved away after its bitmap was saved";
    const quint32 stamp = stampOfBytes(source);
    const QByteArray bitmap = storage::encodeBitmap(frame(), stamp);
    put(hiddenName(stamp, "00000001"), source);            // the source moved away
    put(hiddenName(stamp, "00000002"), bitmap.left(1000)); // its bitmap, cut short by a kill
    put(hiddenName(stamp, "00000003"), "");                // a file killed before its first write
    put(hiddenName(stamp, "00000004"), "a new version renamed over the source just before it was moved");
    put(".pelorin-0123456789abcdef.tmp.keep", "not ours");
    put(".pelorin-xyz.tmp", "not ours");
    put("pelorin-0123456789abcdef.tmp", "not ours");
    EXPECT_EQ(storage::removeLeftovers(*platform::Folder::open(path())), 3);
    // Not what we left there: kept, where the user sees it.
    const QString inSight = hiddenName(stamp, "00000004").mid(1);
    EXPECT_EQ(files(), (QStringList{".pelorin-0123456789abcdef.tmp.keep", ".pelorin-xyz.tmp",
                                    "pelorin-0123456789abcdef.tmp", inSight}));
    EXPECT_EQ(contentOf(inSight), "a new version renamed over the source just before it was moved");
}

// Sets or clears the immutable flag of `path`; false when this file system
// or user cannot.
bool setImmutable(const QByteArray &path, bool on)
{
    const int fd = ::open(path.constData(), O_RDONLY);
    int flags = 0;
    const bool done =
        fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0)
        ::close(fd);
    return done;
}

// Saving in the background writes bitmaps ahead on several threads, so
// when an entry fails, those after it may be on disk under hidden names
// already, or have their names in the same run of names: they must go
// without a trace, and the entries before it stay converted. The entry
// fails while it is saved (a read-only source) or while its source is
// moved away (an immutable one).
struct StopCase {
    const char *row;
    // Makes `path` fail; false when the machine cannot.
    bool (*makeFail)(const QByteArray &path);
    bool (*undo)(const QByteArray &path);
};

class SavingInTheBackground : public Folder, public testing::WithParamInterface<StopCase> {};

// Hands `names` of the folder `path`, in order, to a saver, each to be
// replaced by a bitmap of the same name ending in "bmp"; returns how that
// ended.
std::optional<storage::BitmapCommitter::Failure> saveInTheBackground(const QByteArray &path, const QStringList &names)
{
    const std::shared_ptr<platform::Folder> folder = platform::Folder::open(path);
    storage::BitmapCommitter committer;
    for (qsizetype i = 0; i < names.size(); ++i)
        committer.add(i, folder, platform::FileName::fromText(names[i]),
                      platform::FileName::fromText(names[i].chopped(3) + QStringLiteral("bmp")), frame(),
                      platform::openPictureIn(folder.get(), QFile::encodeName(names[i])));
    return committer.finish();
}

TEST_P(SavingInTheBackground, StopsAtTheFirstFailureWithNoTraceAfterIt)
{
    QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("stuck.jpg")};
    for (int i = 0; i < 40; ++i)
        names << QStringLiteral("later%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
    for (const QString &name : names)
        put(name, "the source " + name.toUtf8());
    if (!GetParam().makeFail(nativeAt("stuck.jpg")))
        GTEST_SKIP() << "this machine cannot make that failure";
    const std::optional<storage::BitmapCommitter::Failure> failed = saveInTheBackground(path(), names);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->index, 2);
    GetParam().undo(nativeAt("stuck.jpg"));
    QStringList expected = names.mid(2);
    expected << QStringLiteral("a.bmp") << QStringLiteral("b.bmp");
    expected.sort();
    EXPECT_EQ(files(), expected);
    for (const QString &name : names.mid(2))
        EXPECT_EQ(contentOf(name), "the source " + name.toUtf8());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SavingInTheBackground,
    testing::Values(StopCase{"ReadOnlySource", [](const QByteArray &p) { return ::chmod(p.constData(), 0444) == 0; },
                             [](const QByteArray &p) { return ::chmod(p.constData(), 0644) == 0; }},
                    StopCase{"ImmutableSource", [](const QByteArray &p) { return setImmutable(p, true); },
                             [](const QByteArray &p) { return setImmutable(p, false); }}),
    [](const auto &info) { return std::string(info.param.row); });

// Under a thread limit the saver starts what it can: with room for a
// naming thread and one saver it saves every bitmap, removing the moved
// sources itself; with room for none it has failed from the start, saying
// why, and saves nothing. Run in a child process as a user of its own, whom
// no other process counts against (root has no thread limit).
struct ThreadLimit {
    const char *row;
    rlim_t processes; // the child itself counts as one
    bool saves;
    friend void PrintTo(const ThreadLimit &t, std::ostream *out) { *out << t.row; }
};

class SavingUnderAThreadLimit : public Folder, public testing::WithParamInterface<ThreadLimit> {};

TEST_P(SavingUnderAThreadLimit, StartsWhatItCanOrFailsSayingWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as a user of its own";
    const uid_t user = uid_t(3000000000u + unsigned(::getpid()) % 1000000u);
    const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")};
    for (const QString &name : names)
        put(name, "the source " + name.toUtf8());
    ASSERT_EQ(::chown(path().constData(), user, gid_t(user)), 0);
    for (const QString &name : names)
        ASSERT_EQ(::chown(nativeAt(name).constData(), user, gid_t(user)), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{GetParam().processes, GetParam().processes};
        if (::setgid(gid_t(user)) != 0 || ::setuid(user) != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0)
            ::_exit(10);
        const std::optional<storage::BitmapCommitter::Failure> failed = saveInTheBackground(path(), names);
        if (!failed)
            ::_exit(0);
        const bool named = failed->index == 0 && failed->error.code() == platform::ErrorCode::Launch &&
                           failed->error.text().contains("thread");
        ::_exit(named ? 1 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), GetParam().saves ? 0 : 1);
    if (GetParam().saves)
        EXPECT_EQ(files(), (QStringList{"a.bmp", "b.bmp", "c.bmp"}));
    else
        EXPECT_EQ(files(), names);
}

INSTANTIATE_TEST_SUITE_P(Table, SavingUnderAThreadLimit,
                         testing::Values(ThreadLimit{"room_for_no_thread", 1, false},
                                         ThreadLimit{"room_for_a_naming_thread_alone", 2, false},
                                         ThreadLimit{"room_for_one_saver", 3, true}),
                         [](const auto &info) { return std::string(info.param.row); });

TEST(Stamp, IsTheSameForTheSameBytesAndDiffersForOthers)
{
    EXPECT_EQ(stampOfBytes("jpeg bytes"), stampOfBytes("jpeg bytes"));
    EXPECT_NE(stampOfBytes("jpeg bytes"), stampOfBytes("JPEG BYTES"));
    EXPECT_NE(stampOfBytes("jpeg bytes"), stampOfBytes("jpeg bytes "));
    EXPECT_NE(stampOfBytes(""), 0u);
}

TEST(TemporaryName, IsHiddenAndExact)
{
    EXPECT_TRUE(storage::isTemporaryName(".pelorin-0123456789abcdef.tmp"));
    EXPECT_FALSE(storage::isTemporaryName(".pelorin-0123456789abcde.tmp"));
    EXPECT_FALSE(storage::isTemporaryName(".pelorin-0123456789abcdeg.tmp"));
    EXPECT_FALSE(storage::isTemporaryName("photo.bmp"));
}

// Which names are our hidden files: ours, those of earlier versions whole
// or cut off in ".tmp" (as FAT in user space leaves them), and files moved
// aside, which keep their own name.
struct NameForm {
    const char *row;
    const char *name;
    bool ours;
    friend void PrintTo(const NameForm &n, std::ostream *out) { *out << n.row; }
};

class TemporaryNameForm : public testing::TestWithParam<NameForm> {};

TEST_P(TemporaryNameForm, IsRecognisedExactly)
{
    EXPECT_EQ(storage::isTemporaryName(GetParam().name), GetParam().ours) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TemporaryNameForm,
    testing::Values(NameForm{"ours", ".pl0123abcdz9", true}, NameForm{"upper_case", ".pl0123ABCDz9", true},
                    NameForm{"upper_case_random", ".pl0123abcdZ9", false}, NameForm{"one_short", ".pl0123abcdz", false},
                    NameForm{"one_long", ".pl0123abcdz9a", false}, NameForm{"not_hex", ".pl0123abcgz9", false},
                    NameForm{"old_whole", ".pelorin-3d74987dedba4606.tmp", true},
                    NameForm{"old_cut_after_dot", ".pelorin-3d74987dedba4606.", true},
                    NameForm{"old_cut_in_tmp", ".pelorin-3d74987dedba4606.tm", true},
                    NameForm{"old_cut_before_dot", ".pelorin-3d74987dedba4606", true},
                    NameForm{"old_with_more", ".pelorin-3d74987dedba4606.tmpx", false},
                    NameForm{"old_short_digits", ".pelorin-3d74987dedba460.tmp", false},
                    NameForm{"old_cut_to_one_long_name_entry", ".pelorin-3d74", true},
                    NameForm{"old_cut_to_too_few_digits", ".pelorin-3d7", false},
                    NameForm{"moved_aside", ".pl-SCAN.BMP", true}, NameForm{"aside_of_nothing", ".pl-", false},
                    NameForm{"visible", "pl0123abcdz9", false}),
    [](const auto &info) { return std::string(info.param.row); });

TEST(HiddenName, IsOneFatLongNameEntryOfCharactersItKeepsAndCarriesItsStamp)
{
    for (quint32 stamp : {0u, 1u, 0x3d74987du, 0xffffffffu}) {
        for (int i = 0; i < 50; ++i) {
            const QByteArray name = storage::hiddenNameFor(stamp);
            EXPECT_LE(name.size(), 13) << name.constData(); // 13 characters fill one long-name entry
            for (const char c : name.sliced(1))
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << name.constData();
            EXPECT_EQ(storage::stampInHiddenName(name), stamp) << name.constData();
        }
    }
}

TEST_F(Folder, RemovesItsLeftoversInEveryFormADriverLeaves)
{
    const QByteArray source = "the source, moved away after its bitmap was saved";
    const quint32 stamp = stampOfBytes(source);
    const QByteArray bitmap = storage::encodeBitmap(frame(), stamp);
    const QString digits = QStringLiteral("%1").arg(stamp, 8, 16, QLatin1Char('0'));
    put(QString::fromLatin1(storage::hiddenNameFor(stamp)), bitmap);
    put(".pl" + digits + "00", source);
    put(".pelorin-" + digits + "00000001.", bitmap.left(100));
    put(".pelorin-" + digits + "00000002", "");
    put(".pelorin-" + digits + "00000003.t", source);
    put(".pelorin-" + digits.left(4), bitmap.left(20)); // the first long-name entry alone
    put(".pelorin-" + digits.left(6), "someone else's file under a cut-off name of ours");
    put("photo.bmp", "left alone");
    EXPECT_EQ(storage::removeLeftovers(*platform::Folder::open(path())), 6);
    EXPECT_EQ(files(), (QStringList{"pelorin-" + digits.left(6), "photo.bmp"}));
}

// A file that a run moved aside, to free its name where names cannot be
// exchanged, gets the name back from the next run's clean-up, or goes when
// the name holds our bitmap of its very content.
struct Aside {
    const char *row;
    QByteArray content;                     // of the file moved aside
    std::function<QByteArray(quint32)> now; // what has its name now (of the content's stamp), or nothing
    QStringList after;
    QByteArray at; // what the file's own name holds after the clean-up
    friend void PrintTo(const Aside &a, std::ostream *out) { *out << a.row; }
};

class MovedAside : public Folder, public testing::WithParamInterface<Aside> {};

TEST_P(MovedAside, IsGivenBackOrGoesOnceItsBitmapHasTheName)
{
    const Aside &a = GetParam();
    put(".pl-SCAN.bmp", a.content);
    const QByteArray now = a.now(stampOfBytes(a.content));
    if (!now.isEmpty())
        put("SCAN.bmp", now);
    EXPECT_EQ(storage::namesMovedAside(path()).size(), now.isEmpty() ? 1u : 0u);
    storage::removeLeftovers(*platform::Folder::open(path()));
    EXPECT_EQ(files(), a.after);
    EXPECT_EQ(contentOf("SCAN.bmp"), a.at.isEmpty() ? now : a.at);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MovedAside,
    testing::Values(Aside{"name_free", "the source", [](quint32) { return QByteArray(); }, {"SCAN.bmp"}, "the source"},
                    Aside{"name_holds_its_bitmap",
                          "the source",
                          [](quint32 stamp) { return storage::encodeBitmap(frame(), stamp); },
                          {"SCAN.bmp"},
                          {}},
                    Aside{"name_holds_another_bitmap_of_ours",
                          "the source",
                          [](quint32 stamp) { return storage::encodeBitmap(frame(), stamp + 1); },
                          {"SCAN.bmp", "SCAN.bmp.recovered"},
                          {}},
                    Aside{"name_holds_another_file",
                          "the source",
                          [](quint32) { return QByteArray("another"); },
                          {"SCAN.bmp", "SCAN.bmp.recovered"},
                          {}}),
    [](const auto &info) { return std::string(info.param.row); });

// Two names of one file: converting the first removes a name, which moves
// the file's inode time; the second, read before, is unchanged and converts.
TEST_F(Folder, ASecondNameOfTheSameFileConvertsAfterTheFirst)
{
    put("a.jpg", "jpeg bytes");
    ASSERT_EQ(::link(nativeAt("a.jpg").constData(), nativeAt("b.jpg").constData()), 0);
    const platform::PictureFile first = open("a.jpg");
    const platform::PictureFile second = open("b.jpg");
    ASSERT_NO_THROW(replace("a.jpg", "a.bmp", frame(), first));
    ASSERT_NO_THROW(replace("b.jpg", "b.bmp", frame(), second));
    EXPECT_EQ(files(), (QStringList{"a.bmp", "b.bmp"}));
}

// A bitmap keeps its picture's permission bits, whatever the umask.
struct Mode {
    const char *row;
    mode_t source;
    mode_t umask;
    friend void PrintTo(const Mode &m, std::ostream *out) { *out << m.row; }
};

class BitmapMode : public Folder, public testing::WithParamInterface<Mode> {};

TEST_P(BitmapMode, IsThePicturesWhateverTheUmask)
{
    put("photo.jpg", "jpeg bytes");
    put("plan.bmp", "bitmap bytes");
    for (const char *name : {"photo.jpg", "plan.bmp"})
        ASSERT_EQ(::chmod(nativeAt(name).constData(), GetParam().source), 0);
    const mode_t old = ::umask(GetParam().umask);
    ASSERT_NO_THROW(replace("photo.jpg", "photo.bmp"));
    ASSERT_NO_THROW(replace("plan.bmp", "plan.bmp"));
    ::umask(old);
    for (const char *name : {"photo.bmp", "plan.bmp"}) {
        struct stat st {};
        ASSERT_EQ(::stat(nativeAt(name).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, GetParam().source) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BitmapMode,
                         testing::Values(Mode{"shared_under_a_private_umask", 0644, 077},
                                         Mode{"private_under_the_usual_umask", 0600, 022},
                                         Mode{"group_writable_under_the_usual_umask", 0664, 022}),
                         [](const auto &info) { return std::string(info.param.row); });

TEST_F(Folder, ALinkInAPicturesPlaceIsSaidToBeALink)
{
    put("target.jpg", "jpeg bytes");
    ASSERT_EQ(::symlink("target.jpg", nativeAt("photo.jpg").constData()), 0);
    try {
        open("photo.jpg");
        ADD_FAILURE() << "a link was opened";
    } catch (const platform::Error &e) {
        EXPECT_EQ(e.code(), platform::ErrorCode::NotAPicture);
        EXPECT_TRUE(e.text().contains("symbolic link")) << e.text().toStdString();
    }
}

TEST(EncodeBitmap, WritesA24BitBitmapWithItsStamp)
{
    const QByteArray data = storage::encodeBitmap(frame(), 0x12345678);
    EXPECT_EQ(data.size(), 54 + 296 * 98); // rows of 98 × 3 bytes padded to 296
    EXPECT_EQ(qFromLittleEndian<quint32>(data.constData() + 6), 0x12345678u);
    EXPECT_EQ(qFromLittleEndian<quint16>(data.constData() + 28), 24);
    EXPECT_EQ(QImage::fromData(data, "BMP").pixel(3, 3), frame().pixel(3, 3));
}

// Runs `body` in a child process that has a small file system of its own
// mounted at `where` (a tmpfs of `bytes`), as root or in a user namespace.
// Returns the child's exit status, or -1 when no such mount can be had.
int withSmallDisk(const QByteArray &where, int bytes, const std::function<int()> &body)
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    if (child == 0) {
        const int spaces = uid == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER;
        if (::unshare(spaces) != 0)
            ::_exit(100);
        if (uid != 0) {
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", where.constData(), "tmpfs", 0, options.c_str()) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100)
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(Folder, AFullDiskLeavesTheSourceAndNoTemporaryFile)
{
    const int result = withSmallDisk(path(), 64 * 1024, [this] {
        put("photo.jpg", QByteArray(4096, 'j'));
        // Fill the disk but for less than a bitmap needs.
        std::ofstream(QFile::encodeName(at("filler")).toStdString()) << std::string(40 * 1024, 'f');
        try {
            replace("photo.jpg", "photo.bmp");
            return 1; // reported as saved
        } catch (const platform::Error &e) {
            if (e.code() != platform::ErrorCode::Io)
                return 2;
        }
        if (contentOf("photo.jpg") != QByteArray(4096, 'j'))
            return 3;
        if (files() != QStringList{"filler", "photo.jpg"})
            return 4;
        return 0;
    });
    if (result < 0)
        GTEST_SKIP() << "no small file system could be mounted here";
    EXPECT_EQ(result, 0) << "1: a full disk was reported as saved; 2: wrong error; 3: source changed; 4: files left";
}

} // namespace
