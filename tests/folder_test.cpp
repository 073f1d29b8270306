// The folder a run works on: opened once, noticed when its path leads
// elsewhere, and locked against a second run, by a lock a dead process
// does not keep.

#include "platform/error.h"
#include "platform/files.h"
#include "support/printers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>

namespace {

// One row of the table: `change` runs on the path after the folder has been opened, and
// `stillThere` says whether checkStillAtItsPath() must then pass or throw platform::Error. The row
// name labels the case both in the test's name and in failure messages.
struct PathChange {
    const char *row;
    // Changes what `path` leads to; `aside` is a free path beside it.
    std::function<void(const QString &path, const QString &aside, const QString &other)> change;
    bool stillThere;
    friend void PrintTo(const PathChange &c, std::ostream *out) { *out << c.row; }
};

class FolderPath : public testing::TestWithParam<PathChange> {};

TEST_P(FolderPath, IsNoticedWhenItLeadsElsewhere)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("pictures");
    const QString other = dir.filePath("other");
    ASSERT_TRUE(QDir().mkdir(path));
    ASSERT_TRUE(QDir().mkdir(other));
    // Opened before the change, so that the check compares what was opened with what the path
    // leads to afterwards.
    const auto folder = platform::Folder::open(QFile::encodeName(path));
    GetParam().change(path, dir.filePath("aside"), other);
    if (GetParam().stillThere) {
        EXPECT_NO_THROW(folder->checkStillAtItsPath());
    } else {
        EXPECT_THROW(folder->checkStillAtItsPath(), platform::Error);
    }
}

// An ASSERT needs a function returning void, and its failure leaves only this function: the
// calling test goes on, marked as failed.
void link(const QString &target, const QString &at)
{
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FolderPath,
    testing::Values(
        PathChange{"unchanged", [](const QString &, const QString &, const QString &) {}, true},
        PathChange{"renamed",
                   [](const QString &path, const QString &aside, const QString &) { QDir().rename(path, aside); },
                   false},
        PathChange{"removed", [](const QString &path, const QString &, const QString &) { QDir().rmdir(path); }, false},
        PathChange{"replaced_by_another_folder",
                   [](const QString &path, const QString &aside, const QString &) {
                       // The rename frees the name for the mkdir. A folder is at the path again,
                       // but not the one opened, so finding some folder there is not enough to
                       // pass.
                       QDir().rename(path, aside);
                       QDir().mkdir(path);
                   },
                   false},
        PathChange{"swapped_for_a_link_elsewhere",
                   [](const QString &path, const QString &aside, const QString &other) {
                       QDir().rename(path, aside);
                       link(other, path);
                   },
                   false},
        PathChange{"swapped_for_a_link_to_itself",
                   [](const QString &path, const QString &aside, const QString &) {
                       QDir().rename(path, aside);
                       // The path is now a link, yet following it reaches the very folder that was
                       // opened under its new name, so the check must pass.
                       link(aside, path);
                   },
                   true}),
    [](const auto &info) { return std::string(info.param.row); });

TEST(FolderOpen, RaisesNotFoundForNoFolder)
{
    QTemporaryDir dir;
    try {
        platform::Folder::open(QFile::encodeName(dir.filePath("none")));
        FAIL() << "opened";
    } catch (const platform::Error &e) {
        EXPECT_EQ(e.code(), platform::ErrorCode::NotFound);
    }
}

TEST(RunLock, RefusesASecondRunUntilTheFirstLetsGo)
{
    QTemporaryDir dir;
    const auto first = platform::Folder::open(QFile::encodeName(dir.path()));
    // A second opening of the same folder in the same process: the lock has to hold between
    // openings, not only between processes.
    const auto second = platform::Folder::open(QFile::encodeName(dir.path()));
    platform::FolderLock held = first->lockForRun();
    ASSERT_TRUE(held);
    // A refused lock comes back as a FolderLock that tests false, not as an exception.
    EXPECT_FALSE(second->lockForRun());
    held.unlock();
    EXPECT_TRUE(second->lockForRun());
}

TEST(RunLock, IsDroppedWhenTheProcessHoldingItDies)
{
    QTemporaryDir dir;
    int ready[2];
    // The child writes its byte only after trying for the lock, so the parent's blocking read
    // keeps it from testing too early.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    // The child opens the folder itself, after the fork, so the parent shares no opening with it.
    // It leaves by the signal or `_exit`, never by returning, which would run the destructor of
    // `dir` and remove the folder under the parent.
    if (holder == 0) {
        const auto folder = platform::Folder::open(QFile::encodeName(dir.path()));
        platform::FolderLock lock = folder->lockForRun();
        // A failed attempt is reported as 'n', which the parent's assertion then shows.
        const char held = lock ? 'y' : 'n';
        (void)::write(ready[1], &held, 1);
        ::pause(); // killed while it holds the lock
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    const auto folder = platform::Folder::open(QFile::encodeName(dir.path()));
    EXPECT_FALSE(folder->lockForRun());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // `kill` only sends the signal; `waitpid` returns once the holder has ended, so this attempt
    // cannot run while it still lives.
    EXPECT_TRUE(folder->lockForRun());
    ::close(ready[0]);
    ::close(ready[1]);
}

} // namespace
