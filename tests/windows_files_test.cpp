// The platform layer and picture saving on Windows: which entries the
// listing gives, names that reach their file exactly (however the Win32
// path rules would bend them), identities, the folder's run lock, and
// replacing a picture by its bitmap with names compared as Windows
// compares them.

#include "platform/error.h"
#include "platform/files.h"
#include "platform/picture_file.h"
#include "storage/bitmap_output.h"
#include "storage/hidden_files_p.h"
#include "support/errors.h"
#include "support/printers.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <vector>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

using platform::NativeName;

class WindowsFolder : public testing::Test {
protected:
    QTemporaryDir dir;
    NativeName path() const { return platform::nativePath(dir.path()); }
    NativeName at(const NativeName &name) const { return platform::exactPath(path() + u'\\' + name); }

    // Written by exact path, so that names the Win32 rules would change
    // (a trailing dot or blank) are made as they are.
    void put(const NativeName &name, const QByteArray &data, DWORD attributes = FILE_ATTRIBUTE_NORMAL) const
    {
        const HANDLE file =
            CreateFileW(platform::nativeChars(at(name)), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << name.toStdString();
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, data.constData(), DWORD(data.size()), &written, nullptr));
        CloseHandle(file);
    }
    QByteArray contentOf(const NativeName &name) const
    {
        try {
            const platform::PictureFile file = platform::openPictureIn(platform::Folder::open(path()).get(), name);
            QByteArray data(qsizetype(platform::ordinaryFileSize(file.handle())), Qt::Uninitialized);
            data.truncate(qsizetype(platform::readFileAt(file.handle(), 0, data.data(), data.size(), name)));
            return data;
        } catch (const platform::Error &) {
            return "<missing>";
        }
    }
    std::vector<NativeName> listed() const
    {
        std::vector<NativeName> names;
        platform::DirectoryListing listing(path());
        while (const auto name = listing.next())
            names.push_back(name->native);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(WindowsFolder, ListsOrdinaryFilesAndLeavesOutFoldersHiddenSystemFilesAndLinks)
{
    put(QStringLiteral("plain.jpg"), "1");
    put(QStringLiteral("kept.bmp"), "2", FILE_ATTRIBUTE_READONLY);
    put(QStringLiteral("hidden.jpg"), "4", FILE_ATTRIBUTE_HIDDEN);
    put(QStringLiteral("system.gif"), "5", FILE_ATTRIBUTE_SYSTEM);
    ASSERT_TRUE(CreateDirectoryW(platform::nativeChars(at(QStringLiteral("folder.bmp"))), nullptr));
    const bool linked = CreateSymbolicLinkW(platform::nativeChars(at(QStringLiteral("link.jpg"))),
                                            platform::nativeChars(at(QStringLiteral("plain.jpg"))), 0);
    const std::vector<NativeName> expected{QStringLiteral("kept.bmp"), QStringLiteral("plain.jpg")};
    EXPECT_EQ(listed(), expected) << (linked ? "with a link" : "no link could be made here");
}

TEST_F(WindowsFolder, ANameReachesItsFileExactly)
{
    const std::vector<NativeName> names{
        QStringLiteral("圖形.jpg"),
        QStringLiteral("smile \U0001F642.gif"), // a pair of surrogates
        QStringLiteral("trailing dot."),        // the Win32 rules would drop the dot
        QStringLiteral("trailing blank "),
    };
    for (size_t i = 0; i < names.size(); ++i)
        put(names[i], QByteArray::number(qulonglong(i)));
    std::vector<NativeName> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listed(), sorted);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(contentOf(names[i]), QByteArray::number(qulonglong(i))) << names[i].toStdString();
}

TEST_F(WindowsFolder, TheProgramFolderIsTheFolderOfTheRunningFile)
{
    int argc = 1;
    char name[] = "windows_files_test";
    char *argv[] = {name, nullptr};
    const QCoreApplication app(argc, argv);
    EXPECT_EQ(platform::programFolder(), platform::nativePath(QCoreApplication::applicationDirPath()));
}

TEST_F(WindowsFolder, AnIdentityNamesOneFileAndNoticesAWrite)
{
    put(QStringLiteral("a.jpg"), "first");
    put(QStringLiteral("b.jpg"), "other");
    const auto folder = platform::Folder::open(path());
    const platform::PictureFile a = platform::openPictureIn(folder.get(), QStringLiteral("a.jpg"));
    const platform::PictureFile again = platform::openPictureIn(folder.get(), QStringLiteral("A.JPG"));
    const platform::PictureFile b = platform::openPictureIn(folder.get(), QStringLiteral("b.jpg"));
    EXPECT_TRUE(a.identity().sameFile(again.identity()));
    EXPECT_FALSE(a.identity().sameFile(b.identity()));

    const HANDLE writer =
        CreateFileW(platform::nativeChars(at(QStringLiteral("a.jpg"))), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(writer, "more", 4, &written, nullptr);
    CloseHandle(writer);
    EXPECT_FALSE(platform::FileIdentity::of(a.handle(), QStringLiteral("a.jpg")) == a.identity());
}

TEST_F(WindowsFolder, OpeningRefusesAFolderAndNeverFollowsALink)
{
    put(QStringLiteral("target.jpg"), "bytes");
    ASSERT_TRUE(CreateDirectoryW(platform::nativeChars(at(QStringLiteral("folder.jpg"))), nullptr));
    const auto folder = platform::Folder::open(path());
    EXPECT_EQ(errorOf([&] { platform::openPictureIn(folder.get(), QStringLiteral("folder.jpg")); }),
              platform::ErrorCode::NotAPicture);
    EXPECT_EQ(errorOf([&] { platform::openPictureIn(folder.get(), QStringLiteral("..\\target.jpg")); }),
              platform::ErrorCode::NotFound);
    EXPECT_EQ(errorOf([&] { platform::openPictureIn(folder.get(), QStringLiteral("missing.jpg")); }),
              platform::ErrorCode::NotFound);
    if (CreateSymbolicLinkW(platform::nativeChars(at(QStringLiteral("link.jpg"))),
                            platform::nativeChars(at(QStringLiteral("target.jpg"))), 0)) {
        // Refused, whatever the system calls it (Linux and Wine: not found).
        EXPECT_TRUE(errorOf([&] { platform::openPictureIn(folder.get(), QStringLiteral("link.jpg")); }).has_value());
        EXPECT_FALSE(platform::isOrdinaryFile(at(QStringLiteral("link.jpg"))));
    }
    EXPECT_TRUE(platform::isOrdinaryFile(at(QStringLiteral("target.jpg"))));
}

TEST_F(WindowsFolder, AnOpenFolderCannotBeRenamedUnderTheRun)
{
    const QTemporaryDir outer;
    const NativeName inside = platform::nativePath(outer.filePath(QStringLiteral("pictures")));
    const NativeName aside = platform::nativePath(outer.filePath(QStringLiteral("aside")));
    ASSERT_TRUE(CreateDirectoryW(platform::nativeChars(inside), nullptr));
    {
        const auto folder = platform::Folder::open(inside);
        EXPECT_FALSE(MoveFileExW(platform::nativeChars(inside), platform::nativeChars(aside), 0));
        EXPECT_NO_THROW(folder->checkStillAtItsPath());
    }
    EXPECT_TRUE(MoveFileExW(platform::nativeChars(inside), platform::nativeChars(aside), 0));
}

TEST_F(WindowsFolder, TheRunLockIsHeldOnceAndFreedWithItsHolder)
{
    const auto folder = platform::Folder::open(path());
    const auto samePlace = platform::Folder::open(path() + QStringLiteral("\\."));
    platform::FolderLock first = folder->lockForRun();
    ASSERT_TRUE(first);
    EXPECT_FALSE(samePlace->lockForRun());
    first.unlock();
    EXPECT_TRUE(samePlace->lockForRun());
}

TEST_F(WindowsFolder, ADriveLetterAloneIsTheDrivesRootNotItsWorkingFolder)
{
    // The drive of the working folder, whose working folder is not its root.
    const NativeName drive = platform::nativePath(QDir::currentPath()).left(2);
    ASSERT_NE(platform::nativePath(QDir::currentPath()), drive + u'\\');
    const auto byLetter = platform::Folder::open(drive);
    const auto root = platform::Folder::open(drive + u'\\');
    const platform::FolderLock held = root->lockForRun();
    ASSERT_TRUE(held);
    EXPECT_FALSE(byLetter->lockForRun());
}

const NativeName kJpg = QStringLiteral("photo.JPG");

QImage frame()
{
    QImage image(98, 98, QImage::Format_RGB32);
    image.fill(QColor(10, 200, 30));
    return image;
}

struct Replacing {
    const char *row;
    std::vector<NativeName> before; // each holds its own name as content
    DWORD sourceAttributes;
    NativeName source;
    NativeName output;
    std::optional<platform::ErrorCode> error;
    std::vector<NativeName> after; // with the bitmap under `output` when there is no error
    friend void PrintTo(const Replacing &c, std::ostream *out) { *out << c.row; }
};

bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class WindowsReplacing : public WindowsFolder, public testing::WithParamInterface<Replacing> {};

TEST_P(WindowsReplacing, KeepsEveryPictureAndComparesNamesAsWindowsDoes)
{
    const Replacing &c = GetParam();
    for (const NativeName &name : c.before)
        put(name, name.toUtf8(), name == c.source ? c.sourceAttributes : FILE_ATTRIBUTE_NORMAL);
    const std::optional<platform::ErrorCode> error = errorOf([&] {
        storage::replaceWithBitmap(platform::Folder::open(path()), platform::FileName::fromNative(c.source),
                                   platform::FileName::fromNative(c.output), frame());
    });
    EXPECT_EQ(error, c.error);
    std::vector<NativeName> after = c.after;
    std::sort(after.begin(), after.end());
    std::vector<NativeName> got = listed();
    if (underWine()) {
        // Wine keeps a file's old spelling when it is moved over another
        // case of its name (and does no case-only rename at all).
        for (std::vector<NativeName> *names : {&got, &after})
            for (NativeName &name : *names)
                name = name.toLower();
    }
    EXPECT_EQ(got, after);
    for (const NativeName &name : c.after) {
        if (!c.error && name == c.output)
            EXPECT_TRUE(contentOf(name).startsWith("BM")) << name.toStdString();
        else
            EXPECT_EQ(contentOf(name), name.toUtf8());
    }
    SetFileAttributesW(platform::nativeChars(at(c.source)), FILE_ATTRIBUTE_NORMAL); // so the folder can go
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsReplacing,
                         testing::Values(Replacing{"onto_a_free_name",
                                                   {kJpg},
                                                   FILE_ATTRIBUTE_NORMAL,
                                                   kJpg,
                                                   QStringLiteral("photo.bmp"),
                                                   {},
                                                   {QStringLiteral("photo.bmp")}},
                                         Replacing{"over_its_own_name_in_another_case",
                                                   {QStringLiteral("photo.BMP")},
                                                   FILE_ATTRIBUTE_NORMAL,
                                                   QStringLiteral("photo.BMP"),
                                                   QStringLiteral("photo.bmp"),
                                                   {},
                                                   {QStringLiteral("photo.bmp")}},
                                         Replacing{"a_name_taken_in_another_case",
                                                   {kJpg, QStringLiteral("PHOTO.bmp")},
                                                   FILE_ATTRIBUTE_NORMAL,
                                                   kJpg,
                                                   QStringLiteral("photo.bmp"),
                                                   platform::ErrorCode::Exists,
                                                   {kJpg, QStringLiteral("PHOTO.bmp")}},
                                         Replacing{"a_read_only_picture",
                                                   {kJpg},
                                                   FILE_ATTRIBUTE_READONLY,
                                                   kJpg,
                                                   QStringLiteral("photo.bmp"),
                                                   platform::ErrorCode::ReadOnly,
                                                   {kJpg}},
                                         Replacing{"a_picture_gone_meanwhile",
                                                   {},
                                                   FILE_ATTRIBUTE_NORMAL,
                                                   kJpg,
                                                   QStringLiteral("photo.bmp"),
                                                   {},
                                                   {QStringLiteral("photo.bmp")}}),
                         [](const testing::TestParamInfo<Replacing> &info) { return std::string(info.param.row); });

TEST_F(WindowsFolder, APictureOfTwoNamesLosesTheOneItWasListedUnder)
{
    put(QStringLiteral("x.jpg"), "the picture");
    ASSERT_TRUE(CreateHardLinkW(platform::nativeChars(at(QStringLiteral("x.bmp"))),
                                platform::nativeChars(at(QStringLiteral("x.jpg"))), nullptr));
    storage::replaceWithBitmap(platform::Folder::open(path()), platform::FileName::fromText(QStringLiteral("x.jpg")),
                               platform::FileName::fromText(QStringLiteral("x.bmp")), frame());
    storage::removeLeftovers(*platform::Folder::open(path()));
    EXPECT_EQ(listed(), std::vector<NativeName>{QStringLiteral("x.bmp")});
    EXPECT_TRUE(contentOf(QStringLiteral("x.bmp")).startsWith("BM"));
}

TEST_F(WindowsFolder, APictureAnotherProgramHoldsStaysAndItsBitmapGoes)
{
    put(kJpg, "the picture");
    // Another program reads it and lets no one move it meanwhile.
    const HANDLE held =
        CreateFileW(platform::nativeChars(at(kJpg)), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::optional<platform::ErrorCode> error = errorOf([&] {
        storage::replaceWithBitmap(platform::Folder::open(path()), platform::FileName::fromNative(kJpg),
                                   platform::FileName::fromText(QStringLiteral("photo.bmp")), frame());
    });
    CloseHandle(held);
    EXPECT_TRUE(error.has_value());
    EXPECT_EQ(listed(), std::vector<NativeName>{kJpg});
    EXPECT_EQ(contentOf(kJpg), "the picture");
}

// A viewer that holds the picture open, letting others move and remove
// it: the source, moved away and removed, stays until the viewer lets go
// (where the system removes a name only then), hidden all that while.
TEST_F(WindowsFolder, ASourceAViewerHoldsStaysHiddenUntilItGoes)
{
    put(kJpg, "the picture");
    const HANDLE held =
        CreateFileW(platform::nativeChars(at(kJpg)), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    storage::replaceWithBitmap(platform::Folder::open(path()), platform::FileName::fromNative(kJpg),
                               platform::FileName::fromText(QStringLiteral("photo.bmp")), frame());
    EXPECT_EQ(listed(), std::vector<NativeName>{QStringLiteral("photo.bmp")});
    EXPECT_FALSE(GetFileAttributesW(platform::nativeChars(at(QStringLiteral("photo.bmp")))) & FILE_ATTRIBUTE_HIDDEN);
    WIN32_FIND_DATAW found{};
    const HANDLE find = FindFirstFileW(platform::nativeChars(at(QStringLiteral(".pelorin-*.tmp"))), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do
            EXPECT_TRUE(found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN)
                << QString::fromWCharArray(found.cFileName).toStdString();
        while (FindNextFileW(find, &found));
        FindClose(find);
    }
    CloseHandle(held);
    storage::removeLeftovers(*platform::Folder::open(path()));
    EXPECT_EQ(listed(), std::vector<NativeName>{QStringLiteral("photo.bmp")});
}

TEST_F(WindowsFolder, TheCleanUpRemovesOnlyWhatARunOfOursLeft)
{
    const QByteArray source = "the source's bytes";
    put(QStringLiteral("ours.jpg"), source);
    const auto folder = platform::Folder::open(path());
    const platform::PictureFile file = platform::openPictureIn(folder.get(), QStringLiteral("ours.jpg"));
    const std::uint32_t stamp = storage::stampOfContent(file.handle(), QStringLiteral("ours.jpg"));
    const NativeName ourBitmap = storage::hiddenNameFor(stamp);
    const NativeName someoneElses = storage::hiddenNameFor(stamp);
    put(ourBitmap, storage::encodeBitmap(frame(), stamp), FILE_ATTRIBUTE_HIDDEN);
    put(someoneElses, "not a bitmap of ours");
    EXPECT_EQ(storage::removeLeftovers(*folder), 1);
    std::vector<NativeName> expected{someoneElses.mid(1), QStringLiteral("ours.jpg")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed(), expected);
}

} // namespace
