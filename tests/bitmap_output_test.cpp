// Picture saving that never loses a picture: what it replaces, what it
// refuses, and what a full disk or an undeletable source leaves behind.

#include "platform/bitmap_output.h"
#include "platform/error.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace {

QImage frame(QColor colour = QColor(10, 200, 30))
{
    QImage image(98, 98, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

class Folder : public testing::Test {
protected:
    QTemporaryDir dir;
    QByteArray path() const { return QFile::encodeName(dir.path()); }
    QString at(const QString &name) const { return dir.filePath(name); }
    void put(const QString &name, const QByteArray &data) const
    {
        QFile file(at(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }
    QByteArray contentOf(const QString &name) const
    {
        QFile file(at(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
    void replace(const QString &source, const QString &output, const QImage &image = frame()) const
    {
        platform::replaceWithBitmap(path(), platform::FileName::fromText(source), platform::FileName::fromText(output),
                                    image);
    }
    platform::ErrorCode failureOf(const QString &source, const QString &output) const
    {
        try {
            replace(source, output);
        } catch (const platform::Error &e) {
            return e.code();
        }
        ADD_FAILURE() << "no error raised";
        return platform::ErrorCode::Io;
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
    EXPECT_EQ(failureOf("photo.jpg", "photo.bmp"), platform::ErrorCode::Exists);
    EXPECT_EQ(contentOf("photo.jpg"), "jpeg bytes");
    EXPECT_EQ(contentOf("photo.bmp"), "another file");
    EXPECT_EQ(files(), (QStringList{"photo.bmp", "photo.jpg"}));
}

TEST_F(Folder, ANewFileOfTheSourceNameIsNotTakenForTheConvertedOne)
{
    put("photo.jpg", "jpeg bytes");
    ASSERT_NO_THROW(replace("photo.jpg", "photo.bmp"));
    const QByteArray shrunk = contentOf("photo.bmp");
    put("photo.jpg", "jpeg bytes"); // another file, even with the same bytes
    EXPECT_EQ(failureOf("photo.jpg", "photo.bmp"), platform::ErrorCode::Exists);
    EXPECT_EQ(contentOf("photo.bmp"), shrunk);
    EXPECT_EQ(contentOf("photo.jpg"), "jpeg bytes");
}

TEST_F(Folder, ARunStoppedBeforeTheRemovalIsFinishedNextTime)
{
    put("photo.jpg", "jpeg bytes");
    // Make the bitmap the first run would have made, for this very source,
    // and leave the source in place, as a kill between the two steps does.
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(at("photo.jpg")).constData(), &before), 0);
    ASSERT_EQ(::link(QFile::encodeName(at("photo.jpg")).constData(), QFile::encodeName(at("hold.jpg")).constData()), 0);
    ASSERT_NO_THROW(replace("photo.jpg", "photo.bmp"));
    ASSERT_EQ(::link(QFile::encodeName(at("hold.jpg")).constData(), QFile::encodeName(at("photo.jpg")).constData()), 0);
    ASSERT_EQ(::unlink(QFile::encodeName(at("hold.jpg")).constData()), 0);

    ASSERT_NO_THROW(replace("photo.jpg", "photo.bmp", frame(Qt::blue)));
    EXPECT_EQ(files(), QStringList{"photo.bmp"});
    EXPECT_EQ(QImage::fromData(contentOf("photo.bmp")).pixel(1, 1), QColor(Qt::blue).rgb());
}

TEST_F(Folder, KeepsAReadOnlySource)
{
    put("locked.jpg", "jpeg bytes");
    ASSERT_EQ(::chmod(QFile::encodeName(at("locked.jpg")).constData(), 0444), 0);
    EXPECT_EQ(failureOf("locked.jpg", "locked.bmp"), platform::ErrorCode::ReadOnly);
    EXPECT_EQ(files(), QStringList{"locked.jpg"});
    put("locked.bmp", "x");
    ASSERT_EQ(::chmod(QFile::encodeName(at("locked.bmp")).constData(), 0400), 0);
    EXPECT_EQ(failureOf("locked.bmp", "locked.bmp"), platform::ErrorCode::ReadOnly);
}

TEST_F(Folder, TakesItsBitmapBackWhenTheSourceCannotBeRemoved)
{
    put("stuck.jpg", "jpeg bytes");
    const int fd = ::open(QFile::encodeName(at("stuck.jpg")).constData(), O_RDONLY);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
        ::close(fd);
        GTEST_SKIP() << "this file system or user cannot make a file immutable";
    }
    EXPECT_NE(failureOf("stuck.jpg", "stuck.bmp"), platform::ErrorCode::Exists);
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

TEST_F(Folder, RemovesOnlyItsOwnLeftovers)
{
    put(".pelorin-0123456789abcdef.tmp", "left by a stopped run");
    put(".pelorin-0123456789abcdef.tmp.keep", "not ours");
    put(".pelorin-xyz.tmp", "not ours");
    put("pelorin-0123456789abcdef.tmp", "not ours");
    EXPECT_EQ(platform::removeLeftovers(path()), 1);
    EXPECT_EQ(files(), (QStringList{".pelorin-0123456789abcdef.tmp.keep", ".pelorin-xyz.tmp", "pelorin-0123456789abcdef.tmp"}));
}

TEST(TemporaryName, IsHiddenAndExact)
{
    EXPECT_TRUE(platform::isTemporaryName(".pelorin-0123456789abcdef.tmp"));
    EXPECT_FALSE(platform::isTemporaryName(".pelorin-0123456789abcde.tmp"));
    EXPECT_FALSE(platform::isTemporaryName(".pelorin-0123456789abcdeg.tmp"));
    EXPECT_FALSE(platform::isTemporaryName("photo.bmp"));
}

TEST(EncodeBitmap, WritesA24BitBitmapWithItsStamp)
{
    const QByteArray data = platform::encodeBitmap(frame(), 0x12345678);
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
