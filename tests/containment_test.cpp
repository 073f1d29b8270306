// Hostile pictures and failing decoders: each costs only its own file. The
// run names it, the window lives on, nothing in the folder changes, and
// the next run works with a fresh decoder.

#include "app/form1.h"
#include "sandbox/decoder_helper.h"
#include "sandbox/decoder_pool.h"
#include "platform/error.h"
#include "support/files.h"
#include "support/helper_faults.h"
#include "support/jpeg_writer.h"
#include "support/large_pictures.h"
#include "support/pictures.h"
#include "support/processes.h"
#include "support/recording_desktop.h"
#include "support/shrink_button.h"
#include "support/wmf_writer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <linux/landlock.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <ostream>

#include <functional>
#include <memory>

namespace {

const QString kDone = QStringLiteral("完成資料夾內，所有圖形縮小");

QByteArray withBytes(QByteArray data, qsizetype at, std::initializer_list<char> bytes)
{
    for (const char b : bytes)
        data[at++] = b;
    return data;
}

// A JPEG whose frame header claims 65535 × 65535.
QByteArray hugeJpeg()
{
    QByteArray data = fixtures::jpeg(fixtures::flat({16, 16}, Qt::red));
    const qsizetype sof = data.indexOf("\xFF\xC0");
    return withBytes(data, sof + 5, {'\xFF', '\xFF', '\xFF', '\xFF'});
}

// A GIF whose screen and first image claim 65535 × 65535 on the data of
// 16 × 16 pixels: its image descriptor follows the global map of 256
// colours.
QByteArray hugeGif()
{
    const QByteArray gif =
        withBytes(fixtures::gif(fixtures::flat({16, 16}, Qt::red)), 6, {'\xFF', '\xFF', '\xFF', '\xFF'});
    const qsizetype image = 13 + 3 * 256;
    EXPECT_EQ(gif[image], ',');
    return withBytes(gif, image + 5, {'\xFF', '\xFF', '\xFF', '\xFF'});
}

QByteArray hugeBmp()
{
    return withBytes(fixtures::bmp(fixtures::flat({16, 16}, Qt::red)), 18,
                     {'\xFF', '\xFF', 0, 0, '\xFF', '\xFF', 0, 0});
}

QByteArray manyScans()
{
    using namespace jpeg_fixtures;
    JpegSettings settings;
    settings.scans = scanPerCoefficientBit(3);
    return jpegOf(fixtures::flat({64, 48}, Qt::red), settings);
}

QByteArray manyRecords()
{
    WmfWriter wmf;
    wmf.frame(0, 0, 100, 100);
    wmf.select(wmf.brush(Qt::red));
    for (int i = 0; i < 200000; ++i)
        wmf.rectangle(qint16(i % 50), qint16(i % 40), qint16(50 + i % 50), qint16(60 + i % 40));
    return wmf.finish();
}

struct Hostile {
    const char *row;
    QString name;
    std::function<QByteArray()> make;
    friend void PrintTo(const Hostile &c, std::ostream *out) { *out << c.row; }
};

class Contains : public testing::TestWithParam<Hostile>, public TestFolder {
protected:
    RecordingDesktop desktop;
    // A short deadline, so a hanging decoder costs the test little.
    sandbox::DecoderPool pictures{{QByteArrayLiteral("/proc/self/exe"), 2, 0, 1500}};
    imaging::GdiPlus gdiplus{pictures};
    std::unique_ptr<Form1> form;

    void run(const QStringList &order)
    {
        std::vector<platform::FileName> names;
        for (const QString &name : order)
            names.push_back(platform::FileName::fromText(name));
        form->showPictureList(names);
        pressAndReleaseShrinkButton(*form);
    }
};

TEST_P(Contains, OnlyItsOwnFileFails)
{
    const Hostile &h = GetParam();
    const QByteArray hostile = h.make();
    const QByteArray good = fixtures::jpeg(fixtures::flat({40, 40}, Qt::blue));
    put(h.name, hostile);
    put(QStringLiteral("zz.jpg"), good);
    form = std::make_unique<Form1>(desktop, gdiplus, Form1Settings{QFile::encodeName(dir.path()), QString()});
    form->load();
    form->showCentred();

    run({h.name, QStringLiteral("zz.jpg")});
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_EQ(desktop.messages[0].text,
              QStringLiteral("圖形轉換到 [ ") + h.name + QStringLiteral(" ] 出現錯誤，請確定此圖形是否故障"));
    EXPECT_EQ(contentOf(h.name), hostile);
    EXPECT_EQ(contentOf(QStringLiteral("zz.jpg")), good);
    EXPECT_EQ(files(), (QStringList{h.name, QStringLiteral("zz.jpg")}));
    EXPECT_TRUE(form->isVisible());

    // The next run, with the picture mended, gets a working decoder.
    put(h.name, good);
    run({h.name, QStringLiteral("zz.jpg")});
    ASSERT_EQ(desktop.messages.size(), 2u);
    EXPECT_EQ(desktop.messages[1].text, kDone);
    EXPECT_EQ(files(), (QStringList{h.name.chopped(3) + QStringLiteral("bmp"), QStringLiteral("zz.bmp")}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Contains,
    testing::Values(Hostile{"JPEG_claiming_65535_square", "huge.jpg", hugeJpeg},
                    Hostile{"GIF_claiming_65535_square", "huge.gif", hugeGif},
                    Hostile{"BMP_claiming_65535_square", "huge.bmp", hugeBmp},
                    Hostile{"progressive_JPEG_of_2090_scans", "scans.jpg", manyScans},
                    Hostile{"metafile_of_200000_records", "records.wmf", manyRecords},
                    Hostile{"decoder_that_crashes", "crash.jpg", [] { return QByteArray("PELORIN-TEST:crash"); }},
                    Hostile{"decoder_that_hangs", "hang.gif", [] { return QByteArray("PELORIN-TEST:hang"); }},
                    Hostile{"decoder_that_eats_memory", "eat.wmf", [] { return QByteArray("PELORIN-TEST:exhaust"); }}),
    [](const auto &info) { return std::string(info.param.row); });

// What a decoder taken over by a hostile picture could still do: write a
// file, read one the user can read (a key, say), list a folder, read the
// window's process's memory, start a process or open a connection.
TEST(Sandbox, ADecoderCanNeitherWriteNorOpenAnythingNorStartProcessesNorConnect)
{
    QTemporaryDir dir;
    const QString escaped = dir.filePath(QStringLiteral("escaped"));
    const QString secret = dir.filePath(QStringLiteral("id_ed25519"));
    putFile(secret, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    const QString probe = dir.filePath(QStringLiteral("probe.jpg"));
    putFile(probe, "PELORIN-TEST:escape " + QFile::encodeName(escaped) + ' ' + QFile::encodeName(secret) + ' ' +
                       QFile::encodeName(dir.path()));

    sandbox::DecoderPool pool({QByteArrayLiteral("/proc/self/exe"), 1});
    try {
        pool.measure(QFile::encodeName(probe));
        FAIL() << "the probe decoded";
    } catch (const platform::Error &e) {
        const std::string said = e.text().toStdString();
        EXPECT_TRUE(e.text().startsWith(QStringLiteral("write: "))) << said;
        for (const char *what : {"write: ", "parent memory: ", "fork: ", "socket: "})
            EXPECT_FALSE(e.text().contains(QLatin1String(what) + QLatin1String("allowed"))) << said;
        // Only Landlock can tell one path from another; a kernel without
        // it leaves reading to the file permissions.
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1) {
            EXPECT_FALSE(e.text().contains(QStringLiteral("read: allowed"))) << said;
            EXPECT_FALSE(e.text().contains(QStringLiteral("list: allowed"))) << said;
        } else {
            std::printf("This kernel has no Landlock: a helper may still read what its user can read\n");
        }
    }
    EXPECT_FALSE(QFile::exists(escaped));
}

// The processes this one started that are still there (zombies included).
QStringList childrenOfThisProcess()
{
    QStringList children;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = QStringLiteral("/proc/self/task/%1/children").arg(task);
        const QByteArray listed = fileContents(path).value_or(QByteArray());
        children += QString::fromLatin1(listed).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    return children;
}

// Closing the window while a helper is stuck on a picture decoded ahead:
// the program must end, not wait for it (its deadline is far away here).
TEST(Pool, EndingThePoolKillsAHelperThatIsStuck)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("stuck.jpg")));
    putFile(QString::fromLocal8Bit(path), "PELORIN-TEST:hang");
    ASSERT_TRUE(childrenOfThisProcess().isEmpty());
    {
        sandbox::DecoderPool pool({QByteArrayLiteral("/proc/self/exe"), 2, 0, 3600 * 1000});
        pool.expect(nullptr, {path}, QSize(98, 98));
        ASSERT_EQ(childrenOfThisProcess().size(), 1); // working on the stuck picture
    }
    EXPECT_EQ(childrenOfThisProcess(), QStringList());
}

// While the window's thread waits for a picture that takes long, the pool
// hands it back now and then to serve the window (here until the helper
// is killed at its deadline, 0.3 s away).
TEST(Pool, ServesTheWindowWhileAPictureTakesLong)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("slow.jpg")));
    putFile(QString::fromLocal8Bit(path), "PELORIN-TEST:hang");
    int served = 0;
    sandbox::DecoderPoolSettings settings{QByteArrayLiteral("/proc/self/exe"), 1, 0, 300};
    settings.whileWaiting = [&] { ++served; };
    sandbox::DecoderPool pool(settings);
    pool.expect(nullptr, {path}, QSize(98, 98));
    EXPECT_THROW(pool.measure(path), platform::Error);
    EXPECT_GT(served, 0);
}

// A large picture takes longer than a small one: once measured, it has
// the time its size needs, even where the deadline for a picture of no
// size is short (here 0.3 s, against about a second to decode 144 million
// GIF pixels).
TEST(Pool, APictureHasTheTimeItsSizeNeeds)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.gif"));
    large_pictures::writeGif(path, {QSize(12000, 12000), qRgb(255, 0, 0), qRgb(0, 0, 255)});
    const QByteArray file = QFile::encodeName(path);
    sandbox::DecoderPool pool({QByteArrayLiteral("/proc/self/exe"), 1, 0, 300});
    pool.expect(nullptr, {file}, QSize(98, 98));
    EXPECT_EQ(pool.measure(file), QSize(12000, 12000));
    const codecs::Picture picture = pool.load(file);
    ASSERT_EQ(picture.image.size(), QSize(98, 98));
    EXPECT_EQ(QColor(picture.image.pixel(10, 50)), QColor(Qt::red));
    EXPECT_EQ(QColor(picture.image.pixel(90, 50)), QColor(Qt::blue));
    EXPECT_EQ(pool.stopHelpers().helpersLost, 0);
}

struct FromOutside {
    const char *row;
    int signal;
    friend void PrintTo(const FromOutside &f, std::ostream *out) { *out << f.row; }
};

class EndedFromOutside : public testing::TestWithParam<FromOutside> {};

// A picture's decoder killed or stopped by something else mid-picture (the
// user, a tool, the system) did nothing wrong, nor did its picture: the
// picture is decoded again in a fresh process and converts.
TEST_P(EndedFromOutside, ThePictureConvertsOnItsSecondTry)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.gif"));
    large_pictures::writeGif(path, {QSize(12000, 12000), qRgb(255, 0, 0), qRgb(0, 0, 255)});
    const QByteArray file = QFile::encodeName(path);
    sandbox::DecoderPool pool({QByteArrayLiteral("/proc/self/exe"), 1});
    pool.expect(nullptr, {file}, QSize(98, 98));
    // Its process, while it decodes (about a second).
    std::vector<pid_t> decoding;
    while (decoding.empty())
        decoding = descendantsNamed(::getpid(), "pelorin-picture");
    ASSERT_EQ(::kill(decoding.front(), GetParam().signal), 0);
    const codecs::Picture picture = pool.load(file);
    ASSERT_EQ(picture.image.size(), QSize(98, 98));
    EXPECT_EQ(QColor(picture.image.pixel(10, 50)), QColor(Qt::red));
    EXPECT_EQ(QColor(picture.image.pixel(90, 50)), QColor(Qt::blue));
    const auto stats = pool.stopHelpers();
    EXPECT_EQ(stats.picturesRetried, 1);
    EXPECT_EQ(stats.picturesSent, 2);
}

INSTANTIATE_TEST_SUITE_P(Table, EndedFromOutside,
                         testing::Values(FromOutside{"killed", SIGKILL}, FromOutside{"stopped", SIGSTOP}),
                         [](const auto &info) { return std::string(info.param.row); });

// Small pictures p0.jpg and up in `dir`, each its own width, for the
// read-ahead cases.
std::vector<QByteArray> smallPictures(const QTemporaryDir &dir, int count)
{
    std::vector<QByteArray> paths;
    for (int i = 0; i < count; ++i) {
        const QString path = dir.filePath(QStringLiteral("p%1.jpg").arg(i));
        putFile(path, fixtures::jpeg(fixtures::flat({200 + i, 100}, Qt::green)));
        paths.push_back(QFile::encodeName(path));
    }
    return paths;
}

TEST(Pool, DecodesAheadAndMeasuresEachPictureOnce)
{
    QTemporaryDir dir;
    const std::vector<QByteArray> paths = smallPictures(dir, 12);
    sandbox::DecoderPool pool({QByteArrayLiteral("/proc/self/exe"), 3});
    pool.expect(nullptr, paths, QSize(98, 98));
    // Ahead: every helper has a picture before the first is asked for (and
    // one that is done already may have its next).
    EXPECT_GE(pool.statistics().picturesSent, 3);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(pool.measure(paths[size_t(i)]), QSize(200 + i, 100));
        const codecs::Picture picture = pool.load(paths[size_t(i)]);
        EXPECT_EQ(picture.image.size(), QSize(98, 98));
        EXPECT_EQ(picture.size, QSize(200 + i, 100));
        EXPECT_EQ(QColor(picture.image.pixel(50, 50)).green(), 255);
    }
    const auto stats = pool.stopHelpers();
    EXPECT_EQ(stats.helpersStarted, 3);
    EXPECT_EQ(stats.helpersLost, 0);
    // Once: measuring and loading a picture is one decode of it.
    EXPECT_EQ(stats.picturesSent, 12);
    EXPECT_GT(stats.peakHelperKiB, 0);
}

// One helper through a long run without a pause: what it says about each
// picture's process (once per picture, on its own channel) is read as it
// comes, so it never fills that channel and stops answering. A thousand
// is a few times what the channel holds.
TEST(Pool, OneHelperAnswersAThousandPicturesInARow)
{
    QTemporaryDir dir;
    const QByteArray bmp = fixtures::bmp(fixtures::flat({4, 4}, Qt::green));
    std::vector<QByteArray> paths;
    for (int i = 0; i < 1000; ++i) {
        const QString path = dir.filePath(QStringLiteral("p%1.bmp").arg(i));
        putFile(path, bmp);
        paths.push_back(QFile::encodeName(path));
    }
    sandbox::DecoderPool pool({QByteArrayLiteral("/proc/self/exe"), 1});
    pool.expect(nullptr, paths, QSize(98, 98));
    for (const QByteArray &path : paths)
        ASSERT_EQ(pool.load(path).size, QSize(4, 4)) << path.constData();
    const auto stats = pool.stopHelpers();
    EXPECT_EQ(stats.helpersStarted, 1);
    EXPECT_EQ(stats.helpersLost, 0);
}

// RLIMIT_NPROC counts every process and thread of a user (not root's). As
// a user of its own, with room for this test's process, the pool's thread
// and three more, four helpers can neither all start nor all fork a
// process for their picture: those that cannot make way for the rest of
// the run, and every picture decodes on the ones left.
TEST(Pool, DecodesEveryPictureOnFewerHelpersAtTheProcessLimit)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as a user of its own";
    const uid_t user = uid_t(3200000000u + unsigned(::getpid()) % 1000000u);
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::ReadOther | QFile::ExeOther));
    // A copy the user may start, wherever the build tree is.
    const QString program = dir.filePath(QStringLiteral("helper"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/proc/self/exe"), program));
    const std::vector<QByteArray> paths = smallPictures(dir, 24);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{5, 5};
        if (::setgid(gid_t(user)) != 0 || ::setuid(user) != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0)
            ::_exit(10);
        sandbox::DecoderPool pool({QFile::encodeName(program), 4});
        pool.expect(nullptr, paths, QSize(98, 98));
        for (size_t i = 0; i < paths.size(); ++i) {
            try {
                if (pool.load(paths[i]).size != QSize(200 + int(i), 100))
                    ::_exit(11);
            } catch (const platform::Error &e) {
                std::fprintf(stderr, "%s: %s\n", paths[i].constData(), qPrintable(e.text()));
                ::_exit(12);
            }
        }
        ::_exit(pool.stopHelpers().helpersLost == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A pool of `helpers` whose window ahead holds `frames` frames of 98 × 98.
sandbox::DecoderPoolSettings withRoomFor(int frames, int helpers)
{
    return {QByteArrayLiteral("/proc/self/exe"), helpers, frames * (98 * 98 * 4 + sandbox::DecoderPool::kJobBytes)};
}

// The window ahead is what its pictures hold, not how many helpers there
// are: with room for two frames, four idle helpers get two pictures.
TEST(Pool, SendsAheadNoMoreThanItsBytesHold)
{
    QTemporaryDir dir;
    const std::vector<QByteArray> paths = smallPictures(dir, 12);
    sandbox::DecoderPool pool(withRoomFor(2, 4));
    pool.expect(nullptr, paths, QSize(98, 98));
    EXPECT_EQ(pool.statistics().picturesSent, 2);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(pool.measure(paths[size_t(i)]), QSize(200 + i, 100));
        EXPECT_EQ(pool.load(paths[size_t(i)]).image.size(), QSize(98, 98));
        // Never more sent than asked for and the two ahead.
        EXPECT_LE(pool.statistics().picturesSent, i + 3);
    }
    EXPECT_EQ(pool.stopHelpers().picturesSent, 12);
}

// The run asks for the list in its order, but a picture asked for out of
// turn, past the window, or again after it was handed out is still
// decoded, and first, whatever the helpers are busy with.
TEST(Pool, AnswersAPictureAskedForOutOfTurnOrAgain)
{
    QTemporaryDir dir;
    const std::vector<QByteArray> paths = smallPictures(dir, 12);
    sandbox::DecoderPool pool(withRoomFor(3, 2));
    pool.expect(nullptr, paths, QSize(98, 98));
    EXPECT_EQ(pool.load(paths[9]).size, QSize(209, 100));
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(pool.load(paths[i]).size, QSize(200 + int(i), 100));
    EXPECT_EQ(pool.load(paths[3]).size, QSize(203, 100));
}

// A picture that takes long holds up only its own helper: while the first
// helper decodes 144 million GIF pixels (about a second), the other goes
// through all the small pictures after it, however many that is.
TEST(Pool, KeepsTheOtherHelpersBusyPastASlowPicture)
{
    QTemporaryDir dir;
    const QString slow = dir.filePath(QStringLiteral("slow.gif"));
    large_pictures::writeGif(slow, {QSize(12000, 12000), qRgb(255, 0, 0), qRgb(0, 0, 255)});
    std::vector<QByteArray> paths = smallPictures(dir, 10);
    paths.insert(paths.begin(), QFile::encodeName(slow));
    sandbox::DecoderPool pool({QByteArrayLiteral("/proc/self/exe"), 2});
    pool.expect(nullptr, paths, QSize(98, 98));
    EXPECT_EQ(pool.load(paths[0]).image.size(), QSize(98, 98));
    EXPECT_EQ(pool.statistics().picturesSent, 11);
    for (size_t i = 1; i < paths.size(); ++i)
        EXPECT_EQ(pool.load(paths[i]).image.size(), QSize(98, 98));
    EXPECT_EQ(pool.stopHelpers().picturesSent, 11);
}

} // namespace

int main(int argc, char **argv)
{
    if (sandbox::isDecoderHelper())
        return sandbox::runDecoderHelper(helper_faults::onCue);
    // Lets the helpers of this test obey the fault switches above.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
