// Decoder helpers on Windows: the pool decodes every format through real
// helpers, a helper is retired after a failed picture and after its share,
// and a helper that crashes, hangs or eats its memory costs only its
// picture. Where the system does not hold a bound the helper was
// given (Wine holds neither the job's limits nor the token), the test says
// what it measured and is skipped, not passed.

#include "platform/error.h"
#include "sandbox/decoder_helper.h"
#include "sandbox/decoder_pool.h"
#include "sandbox/helper_token_win_p.h"
#include "support/colours.h"
#include "support/helper_faults.h"
#include "support/jpeg_writer.h"
#include "support/pictures.h"
#include "support/wmf_writer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <functional>
#include <vector>
#include <ostream>

namespace {

using platform::NativeName;

const QSize kFrame(98, 98);

NativeName write(const QTemporaryDir &dir, const QString &name, const QByteArray &data)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        ADD_FAILURE() << "cannot write " << qPrintable(file.fileName());
    return QDir::toNativeSeparators(file.fileName());
}

QByteArray metafile(QColor colour)
{
    WmfWriter writer;
    writer.frame(0, 0, 120, 80).windowOrg(0, 0).windowExt(120, 80);
    writer.select(writer.pen(Qt::black, 1, WmfWriter::kPenNull));
    writer.select(writer.brush(colour));
    // GDI fills a pen-less rectangle one pixel short of its right and
    // bottom edges: this one reaches past the frame.
    writer.rectangle(0, 0, 121, 81);
    return writer.finish();
}

struct FormatRow {
    const char *row;
    const char *name;
    std::function<QByteArray(const QImage &)> make;
    friend void PrintTo(const FormatRow &r, std::ostream *out) { *out << r.row; }
};

class EveryFormat : public testing::TestWithParam<FormatRow> {};

TEST_P(EveryFormat, DecodesThroughAHelperIntoItsFrame)
{
    const FormatRow &row = GetParam();
    const QColor colour(30, 160, 90);
    QTemporaryDir dir;
    const NativeName path = write(dir, QString::fromLatin1(row.name), row.make(fixtures::flat({120, 80}, colour)));
    sandbox::DecoderPool pool({sandbox::thisProgram(), 1});
    pool.expect(nullptr, {path}, kFrame);
    EXPECT_EQ(pool.measure(path), QSize(120, 80));
    const codecs::Picture picture = pool.load(path);
    ASSERT_EQ(picture.image.size(), kFrame);
    const QColor mean = colours::meanColour(picture.image, colours::Rounding::ToNearest);
    EXPECT_NEAR(mean.red(), colour.red(), 4);
    EXPECT_NEAR(mean.green(), colour.green(), 4);
    EXPECT_NEAR(mean.blue(), colour.blue(), 4);
    const auto stats = pool.stopHelpers();
    EXPECT_EQ(stats.helpersStarted, 1);
    EXPECT_EQ(stats.helpersLost, 0);
    EXPECT_GT(stats.peakHelperKiB, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pool, EveryFormat,
    testing::Values(FormatRow{"BMP", "p.bmp", [](const QImage &i) { return fixtures::bmp(i); }},
                    FormatRow{"JPEG", "p.jpg", [](const QImage &i) { return jpeg_fixtures::jpegOf(i); }},
                    FormatRow{"GIF", "p.gif", [](const QImage &i) { return fixtures::gif(i); }},
                    FormatRow{"WMF", "p.wmf", [](const QImage &i) { return metafile(i.pixelColor(0, 0)); }}),
    [](const auto &info) { return std::string(info.param.row); });

// A helper serves pictures in turn, but not for ever: it is retired
// after a picture that failed, and after its share of pictures, and a
// fresh one decodes the next.
struct RetirementRow {
    const char *row;
    int damagedFirst; // pictures that fail before the good ones
    int good;
    int started; // helpers it takes
    friend void PrintTo(const RetirementRow &r, std::ostream *out) { *out << r.row; }
};

class Retirement : public testing::TestWithParam<RetirementRow> {};

TEST_P(Retirement, AFreshHelperTakesOver)
{
    const RetirementRow &row = GetParam();
    QTemporaryDir dir;
    std::vector<NativeName> paths;
    for (int i = 0; i < row.damagedFirst; ++i)
        paths.push_back(write(dir, QStringLiteral("damaged%1.jpg").arg(i), QByteArray("\xFF\xD8\xFF\xE0 not a JPEG")));
    const QByteArray good = jpeg_fixtures::jpegOf(fixtures::flat({40, 40}, Qt::blue));
    for (int i = 0; i < row.good; ++i)
        paths.push_back(write(dir, QStringLiteral("good%1.jpg").arg(i), good));
    sandbox::DecoderPool pool({sandbox::thisProgram(), 1});
    pool.expect(nullptr, paths, kFrame);
    for (int i = 0; i < int(paths.size()); ++i) {
        if (i < row.damagedFirst) {
            EXPECT_THROW(pool.load(paths[size_t(i)]), platform::Error);
            continue;
        }
        EXPECT_GE(QColor(pool.load(paths[size_t(i)]).image.pixel(50, 50)).blue(), 250);
    }
    const auto stats = pool.stopHelpers();
    EXPECT_EQ(stats.helpersStarted, row.started);
    EXPECT_EQ(stats.helpersLost, 0);
}

INSTANTIATE_TEST_SUITE_P(Pool, Retirement,
                         testing::Values(RetirementRow{"after_a_failed_picture", 1, 1, 2},
                                         RetirementRow{"after_its_share_of_pictures", 0, 65, 2},
                                         RetirementRow{"not_before", 0, 64, 1}),
                         [](const auto &info) { return std::string(info.param.row); });

// A helper that fails on cue, then a good picture after it in the same
// pool of one helper.
struct FaultRow {
    const char *row;
    QByteArray cue;
    platform::ErrorCode code;
    QString said; // what the failure's text holds
    int lost;     // helpers lost to it
    friend void PrintTo(const FaultRow &r, std::ostream *out) { *out << r.row; }
};

class Fault : public testing::TestWithParam<FaultRow> {};

TEST_P(Fault, CostsOnlyItsPicture)
{
    const FaultRow &row = GetParam();
    QTemporaryDir dir;
    const NativeName bad = write(dir, QStringLiteral("bad.jpg"), row.cue);
    const NativeName good =
        write(dir, QStringLiteral("good.jpg"), jpeg_fixtures::jpegOf(fixtures::flat({40, 40}, Qt::blue)));
    // A short deadline, so that a hanging helper costs the test little.
    sandbox::DecoderPool pool({sandbox::thisProgram(), 1, 0, 1500});
    pool.expect(nullptr, {bad, good}, kFrame);
    try {
        pool.load(bad);
        FAIL() << "the picture that misbehaves decoded";
    } catch (const platform::Error &e) {
        if (e.text().contains(QLatin1String(helper_faults::kNotStopped)))
            GTEST_SKIP() << "This system does not hold a job's memory limit: " << e.what();
        EXPECT_EQ(e.code(), row.code) << e.what();
        EXPECT_TRUE(e.text().contains(row.said)) << e.what();
    }
    const codecs::Picture picture = pool.load(good);
    ASSERT_EQ(picture.image.size(), kFrame);
    EXPECT_GE(QColor(picture.image.pixel(50, 50)).blue(), 250);
    const auto stats = pool.stopHelpers();
    EXPECT_EQ(stats.helpersLost, row.lost);
    // A fresh one took its place: the helper was lost, or retired after
    // the picture failed.
    EXPECT_EQ(stats.helpersStarted, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Pool, Fault,
    testing::Values(FaultRow{"crashes", "PELORIN-TEST:crash", platform::ErrorCode::NotAPicture,
                             QStringLiteral("the decoder stopped while reading the picture (Aborted)"), 1},
                    FaultRow{"hangs", "PELORIN-TEST:hang", platform::ErrorCode::NotAPicture,
                             QStringLiteral("the picture took longer than 1.5 s to decode"), 1},
                    FaultRow{"eats_memory", "PELORIN-TEST:exhaust", platform::ErrorCode::Limit,
                             QStringLiteral("the decoder ran out of memory"), 0},
                    // A decoder cannot stretch its deadline: were its second
                    // claim believed, it would spin for 10 s and fail its
                    // picture with another text.
                    FaultRow{"says_its_size_twice", "PELORIN-TEST:claim-twice", platform::ErrorCode::NotAPicture,
                             QStringLiteral("the decoder said the picture's size twice"), 1},
                    FaultRow{"answers_with_another_size",
                             "PELORIN-TEST:claim-then-shrink " + QByteArray::number(kFrame.width()) + ' ' +
                                 QByteArray::number(kFrame.height()),
                             platform::ErrorCode::NotAPicture, QStringLiteral("disagrees with the size it said"), 1}),
    [](const auto &info) { return std::string(info.param.row); });

// The copies of this program that `parent` started that are still there
// (not counting a console host the system may start beside them).
int childrenOf(DWORD parent = GetCurrentProcessId())
{
    const QString program = sandbox::thisProgram().section(QLatin1Char('\\'), -1);
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int children = 0;
    for (bool more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        children += entry.th32ParentProcessID == parent &&
                    QString::fromWCharArray(entry.szExeFile).compare(program, Qt::CaseInsensitive) == 0;
    CloseHandle(snapshot);
    return children;
}

int childrenOfThisProcess()
{
    return childrenOf();
}

// Set in the environment of a copy of this program that plays the
// window's process: it hands the picture named there to a helper and
// waits to be killed.
constexpr const char *kOwnerVariable = "PELORIN_TEST_POOL_OWNER";

[[noreturn]] void ownAPoolUntilKilled(const NativeName &picture)
{
    sandbox::DecoderPool pool({sandbox::thisProgram(), 1, 0, 3600 * 1000});
    pool.expect(nullptr, {picture}, kFrame);
    Sleep(INFINITE);
    std::abort();
}

// Waits up to `ms` for `done` to hold.
bool within(int ms, const std::function<bool()> &done)
{
    for (int waited = 0; !done(); waited += 50) {
        if (waited >= ms)
            return false;
        Sleep(50);
    }
    return true;
}

// The window's process killed (the system ending it, a crash of its own):
// its helpers' jobs close with it, and they end.
TEST(Pool, AHelperEndsWithTheWindowsProcess)
{
    QTemporaryDir dir;
    const NativeName stuck = write(dir, QStringLiteral("stuck.jpg"), "PELORIN-TEST:hang");
    qputenv(kOwnerVariable, stuck.toUtf8());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION owner{};
    std::wstring commandLine = L"\"" + sandbox::thisProgram().toStdWString() + L"\"";
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &owner));
    qunsetenv(kOwnerVariable);
    const DWORD ownerId = owner.dwProcessId;
    EXPECT_TRUE(within(20000, [&] { return childrenOf(ownerId) == 1; })) << "the pool's helper never started";
    TerminateProcess(owner.hProcess, 1);
    WaitForSingleObject(owner.hProcess, INFINITE);
    CloseHandle(owner.hProcess);
    CloseHandle(owner.hThread);
    EXPECT_TRUE(within(10000, [&] { return childrenOf(ownerId) == 0; })) << "its helper outlived it";
}

// Closing the window while a helper is stuck on a picture decoded ahead:
// the program must end, not wait for it (its deadline is far away here).
TEST(Pool, EndingThePoolKillsAHelperThatIsStuck)
{
    QTemporaryDir dir;
    const NativeName stuck = write(dir, QStringLiteral("stuck.jpg"), "PELORIN-TEST:hang");
    ASSERT_EQ(childrenOfThisProcess(), 0);
    {
        sandbox::DecoderPool pool({sandbox::thisProgram(), 2, 0, 3600 * 1000});
        pool.expect(nullptr, {stuck}, kFrame);
        ASSERT_EQ(childrenOfThisProcess(), 1); // working on the stuck picture
    }
    EXPECT_EQ(childrenOfThisProcess(), 0);
}

// What a probe picture (a cue of helper_faults.h that fails its picture
// with what it found) said, decoded by a helper of a pool of its own.
QString whatTheProbeSaid(const NativeName &probe)
{
    sandbox::DecoderPool pool({sandbox::thisProgram(), 1});
    try {
        pool.measure(probe);
    } catch (const platform::Error &e) {
        return e.text();
    }
    ADD_FAILURE() << "the probe decoded";
    return QString();
}

// A decoder sees where the system is and nothing else of the window's
// environment: not a token the window's process holds, not the user's
// profile nor the search path.
TEST(Sandbox, ADecoderSeesOnlyTheSystemsPartOfTheEnvironment)
{
    qputenv("PELORIN_TEST_TOKEN", "secret");
    QTemporaryDir dir;
    const NativeName probe = write(dir, QStringLiteral("probe.jpg"),
                                   "PELORIN-TEST:environment PELORIN_TEST_TOKEN USERPROFILE PATH SystemRoot");
    const QString said = whatTheProbeSaid(probe);
    qunsetenv("PELORIN_TEST_TOKEN");
    for (const char *expected :
         {"PELORIN_TEST_TOKEN: absent", "USERPROFILE: absent", "PATH: absent", "SystemRoot: present"})
        EXPECT_TRUE(said.contains(QLatin1String(expected))) << qPrintable(said);
}

// What a decoder taken over by a hostile picture could still do: write a
// file, read one its user can read, list a folder, reach the window's
// process's memory, start a process, or hold a handle of ours it was not
// given.
TEST(Sandbox, ADecoderCanNeitherWriteNorReadNorStartProcessesNorInherit)
{
    QTemporaryDir dir;
    const NativeName escaped = QDir::toNativeSeparators(dir.filePath(QStringLiteral("escaped")));
    const NativeName secret = write(dir, QStringLiteral("id_ed25519"), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE ours = CreateEventW(&inheritable, TRUE, TRUE, nullptr);
    const NativeName probe = write(dir, QStringLiteral("probe.jpg"),
                                   "PELORIN-TEST:escape " + escaped.toUtf8() + ' ' + secret.toUtf8() + ' ' +
                                       QDir::toNativeSeparators(dir.path()).toUtf8() + ' ' +
                                       QByteArray::number(quint32(GetCurrentProcessId())) + ' ' +
                                       QByteArray::number(quint64(quintptr(ours))));
    const QString said = whatTheProbeSaid(probe);
    // The explicit list of inherited handles holds on every system that
    // has one: our event is still set.
    EXPECT_EQ(WaitForSingleObject(ours, 0), WAIT_OBJECT_0);
    CloseHandle(ours);
    std::printf("Helpers start %s. What one could do here: %s\n",
                qPrintable(sandbox::levelName(sandbox::helperTokenLevel())), qPrintable(said));
    ASSERT_TRUE(said.startsWith(QStringLiteral("token: "))) << qPrintable(said);
    if (!said.startsWith(QStringLiteral("token: 0x1000")))
        GTEST_SKIP() << "This system does not give a helper its low-integrity token: " << qPrintable(said);
    // Low integrity writes nothing of the user's and opens none of the
    // user's processes; the job starts no process.
    for (const char *what : {"write: ", "parent memory: ", "process: "})
        EXPECT_FALSE(said.contains(QLatin1String(what) + QLatin1String("allowed"))) << qPrintable(said);
    EXPECT_FALSE(QFile::exists(escaped));
    // Only the restricting SIDs keep it from reading what its user can
    // read; a system that let a helper start only without them leaves
    // that to the files' own permissions.
    if (said.startsWith(QStringLiteral("token: 0x1000 restricted"))) {
        EXPECT_FALSE(said.contains(QStringLiteral("read: allowed"))) << qPrintable(said);
        EXPECT_FALSE(said.contains(QStringLiteral("list: allowed"))) << qPrintable(said);
    } else {
        std::printf("Helpers here are not restricted: a helper may still read what its user can read\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (sandbox::isDecoderHelper())
        return sandbox::runDecoderHelper(helper_faults::onCue);
    if (qEnvironmentVariableIsSet(kOwnerVariable))
        ownAPoolUntilKilled(qEnvironmentVariable(kOwnerVariable));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
