// The folder scan: which names are pictures, what the listing leaves out,
// and what the scan leaves in the window.

#include "platform/error.h"
#include "platform/files.h"
#include "shrink/scan.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Checks the folder scan from its parts upward: the name test and the caption on plain values,
// then the directory listing, then the scan that puts them together. The listing and scan tests
// fill a temporary folder with real entries, since links, pipes and sockets matter as much as
// names. The order of entries is the file system's own, so a second, independent reading of the
// folder supplies the expected order. Where order is checked, the result is then sorted and
// compared with names written out by hand.
struct NameCase {
    const char16_t *name;
    bool picture;
    // GoogleTest finds this by argument-dependent lookup and prints the name when a row fails,
    // rather than the raw bytes of the struct.
    friend void PrintTo(const NameCase &c, std::ostream *out) { *out << QString::fromUtf16(c.name).toStdString(); }
};

class PictureName : public testing::TestWithParam<NameCase> {};

TEST_P(PictureName, MatchesOnlyTheEightExactSuffixes)
{
    const QString name = QString::fromUtf16(GetParam().name);
    EXPECT_EQ(shrink::isPictureName(name), GetParam().picture) << name.toStdString();
}

// Case counts, but not as a plain case-insensitive match: "b.JPG" and "a.bmp" pass while the mixed
// "c.Bmp" and "e.jPG" do not.
INSTANTIATE_TEST_SUITE_P(Table, PictureName,
                         testing::Values(NameCase{u"a.bmp", true}, NameCase{u"b.JPG", true}, NameCase{u"x.WMF", true},
                                         NameCase{u"photo.gif", true}, NameCase{u"photogif", true}, // no dot needed
                                         NameCase{u"gif", true}, // the whole name is a suffix
                                         NameCase{u"BMP", true}, NameCase{u"c.Bmp", false}, NameCase{u"d.jpeg", false},
                                         NameCase{u"e.jPG", false}, NameCase{u"f.png", false},
                                         NameCase{u"pelorin", false}, NameCase{u"gi", false}, NameCase{u"g", false},
                                         NameCase{u"", false}, NameCase{u"a.bmp ", false}, // nothing is trimmed
                                         NameCase{u"圖形.jpg", true}, NameCase{u"圖形.圖形", false},
                                         NameCase{u"\xFFFD.gif", true}),
                         [](const testing::TestParamInfo<NameCase> &info) {
                             // Row names: the index, then the name's ASCII letters.
                             std::string row = std::to_string(info.index) + "_";
                             // GoogleTest allows only letters, digits and underscores in a row
                             // name, and no two alike; the index keeps them distinct. Row 0,
                             // "a.bmp", becomes "0_a_bmp", and the empty name at row 14 is just
                             // "14_". Testing for ASCII first keeps std::isalnum within the range
                             // it is defined for.
                             for (const char16_t *c = info.param.name; *c; ++c)
                                 row += (*c < 128 && std::isalnum(int(*c))) ? char(*c) : '_';
                             return row;
                         });

TEST(CountCaption, WritesTheCountInPlainDigits)
{
    EXPECT_EQ(shrink::countCaption(0), QStringLiteral("資料夾內的圖形 共 0 張"));
    EXPECT_EQ(shrink::countCaption(1), QStringLiteral("資料夾內的圖形 共 1 張"));
    EXPECT_EQ(shrink::countCaption(12), QStringLiteral("資料夾內的圖形 共 12 張"));
    // No grouping mark may appear: "40,000" would fail.
    EXPECT_EQ(shrink::countCaption(40000), QStringLiteral("資料夾內的圖形 共 40000 張"));
}

// A folder made for one test, with helpers to put things in it.
class Folder {
public:
    // EXPECT, not ASSERT: a fatal assertion returns from its function, which a constructor does
    // not allow.
    Folder() { EXPECT_TRUE(dir_.isValid()); }
    QByteArray path() const { return QFile::encodeName(dir_.path()); }
    // Joins bytes without decoding them, so a name that is not UTF-8 reaches the file system
    // unchanged. A name may also lead into a subfolder, as "old.jpg/inside.jpg" does.
    std::string at(const std::string &name) const { return path().toStdString() + "/" + name; }

    void file(const std::string &name, const std::string &content = "x") const
    {
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the caller scans the folder.
        std::ofstream(at(name), std::ios::binary) << content;
    }
    void folder(const std::string &name) const { ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0); }
    // The target is stored as given and need not exist; a relative one is resolved from the folder
    // holding the link.
    void link(const std::string &target, const std::string &name) const
    {
        ASSERT_EQ(::symlink(target.c_str(), at(name).c_str()), 0);
    }
    void fifo(const std::string &name) const { ASSERT_EQ(::mkfifo(at(name).c_str(), 0644), 0); }
    void socket(const std::string &name) const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string where = at(name);
        // Strictly less, so that a zero byte from the cleared address still ends the path.
        ASSERT_LT(where.size(), sizeof addr.sun_path);
        std::copy(where.begin(), where.end(), addr.sun_path);
        // Binding is what creates the entry in the folder. It stays there after the descriptor is
        // closed.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }

    // The ordinary, visible file names in the order the system lists them.
    std::vector<QByteArray> systemOrder() const
    {
        std::vector<QByteArray> names;
        DIR *dir = ::opendir(path().constData());
        while (const dirent *entry = ::readdir(dir)) {
            // The leading dot rules out "." and ".." along with hidden files. Not following links
            // makes a link count as a link, so one to an ordinary file is left out too.
            struct stat st {};
            if (entry->d_name[0] != '.' && ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        return names;
    }

private:
    QTemporaryDir dir_;
};

std::vector<QByteArray> listAll(const QByteArray &folder)
{
    std::vector<QByteArray> names;
    platform::DirectoryListing listing(folder);
    while (const auto name = listing.next())
        names.push_back(name->native);
    return names;
}

TEST(DirectoryListing, GivesOrdinaryVisibleFilesInSystemOrder)
{
    Folder folder;
    folder.file("a.bmp");
    folder.file("b.txt");
    folder.file(".hidden.jpg");
    folder.folder("old.jpg");
    // Shows that the listing does not go down into folders.
    folder.file("old.jpg/inside.jpg");
    folder.link("a.bmp", "link.bmp");
    folder.link("/nowhere", "dangling.gif");
    folder.fifo("pipe.gif");
    folder.socket("sock.wmf");
    // An empty file is still an ordinary one and has to be listed.
    folder.file("z.JPG", "");

    const auto listed = listAll(folder.path());
    EXPECT_EQ(listed, folder.systemOrder());
    // The comparison above would also pass if both readings dropped the same file; the names
    // written out here rule that out.
    std::vector<QByteArray> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<QByteArray>{"a.bmp", "b.txt", "z.JPG"}));
}

TEST(DirectoryListing, KeepsTheExactBytesOfANameThatIsNotUtf8)
{
    Folder folder;
    // 0xE9 opens a three-byte UTF-8 sequence that "." cannot continue, so the decoded text gets
    // one U+FFFD in its place.
    const std::string latin1 = "caf\xE9.jpg"; // ISO 8859-1, not UTF-8
    folder.file(latin1);

    platform::DirectoryListing listing(folder.path());
    const auto name = listing.next();
    ASSERT_TRUE(name);
    EXPECT_EQ(name->native, QByteArray::fromStdString(latin1));
    EXPECT_EQ(name->text, QStringLiteral("caf\uFFFD.jpg"));
    EXPECT_TRUE(shrink::isPictureName(name->text));
    // The path has to be built from the native bytes: U+FFFD encodes as three other bytes, which
    // name no file here.
    EXPECT_TRUE(platform::isOrdinaryFile(platform::fullPath(folder.path(), *name)));
    EXPECT_FALSE(listing.next());
}

TEST(DirectoryListing, RaisesForAFolderThatIsNotThere)
{
    try {
        platform::DirectoryListing listing("/nonexistent/pelorin-folder");
        // FAIL records the failure and returns; it throws nothing, so the handler below sees only
        // what the listing raised.
        FAIL() << "no error raised";
    } catch (const platform::Error &e) {
        EXPECT_EQ(e.code(), platform::ErrorCode::NotFound);
        EXPECT_TRUE(e.text().contains(QStringLiteral("/nonexistent/pelorin-folder")));
    }
}

TEST(FolderScan, ListsPictureNamesInListingOrder)
{
    Folder folder;
    for (const char *name : {"a.bmp", "b.JPG", "c.Bmp", "d.jpeg", "photogif", "x.WMF", "gif", "gi", "pelorin"})
        folder.file(name);
    folder.folder("dir.jpg");
    folder.file(".h.gif");

    std::vector<QByteArray> expected;
    // Filtering with isPictureName leaves the order as the system gave it. The literal list at the
    // end checks the filter's own choices.
    for (const QByteArray &name : folder.systemOrder())
        if (shrink::isPictureName(QString::fromUtf8(name)))
            expected.push_back(name);
    std::vector<QByteArray> got;
    for (const auto &name : shrink::scanPictureFolder(folder.path()))
        got.push_back(name.native);
    EXPECT_EQ(got, expected);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<QByteArray>{"a.bmp", "b.JPG", "gif", "photogif", "x.WMF"}));
}

TEST(FolderScan, FindsNothingWhereNoNameIsAPictureName)
{
    Folder folder;
    folder.file("notes.txt");
    folder.file("c.Bmp");
    EXPECT_TRUE(shrink::scanPictureFolder(folder.path()).empty());
}

TEST(FolderScan, ListsAndCountsTensOfThousandsOfNames)
{
    Folder folder;
    // Above 32767, so a count kept in a signed 16-bit integer would not hold it.
    constexpr int kCount = 33000; // tens of thousands, every one listed and counted
    // Each descriptor is closed at once, so the loop does not run into the limit on open files.
    // Empty files will do, as the scan goes by name.
    for (int i = 0; i < kCount; ++i)
        ::close(::open(folder.at(std::to_string(i) + ".gif").c_str(), O_CREAT | O_WRONLY, 0644));

    const std::vector<platform::FileName> names = shrink::scanPictureFolder(folder.path());
    EXPECT_EQ(names.size(), size_t(kCount));
    EXPECT_EQ(shrink::countCaption(qsizetype(names.size())), QStringLiteral("資料夾內的圖形 共 33000 張"));
}

// A picture a stopped run left moved aside, to ".pl-" and its name, is
// listed under its name while no file has that name; not once one has.
TEST(FolderScan, ListsAPictureMovedAsideUnderItsOwnNameWhileItIsFree)
{
    Folder folder;
    folder.file("a.jpg");
    folder.file(".pl-SCAN.BMP", "the picture");
    folder.file(".pl-notes.txt", "not a picture");
    folder.file(".pl-plan.bmp", "an earlier bitmap");
    folder.file("plan.bmp", "the bitmap that replaced it");
    std::vector<QByteArray> got;
    for (const auto &name : shrink::scanPictureFolder(folder.path()))
        got.push_back(name.native);
    // Byte order puts capitals first, hence "SCAN.BMP" before "a.jpg". "plan.bmp" must appear
    // once, though two files could claim that name.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<QByteArray>{"SCAN.BMP", "a.jpg", "plan.bmp"}));
}

// The scan tells which folder it listed, and holds nothing of it open
// after, so that a card can be taken out while the window waits.
TEST(FolderScan, KnowsTheFolderItListedAndKeepsNothingOpen)
{
    Folder folder;
    folder.file("a.jpg");
    // The descriptor opened for counting is itself counted, but equally in both calls, so it
    // cancels out.
    const auto openDescriptors = [] {
        int count = 0;
        DIR *dir = ::opendir("/proc/self/fd");
        while (const dirent *entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
        return count;
    };
    const int before = openDescriptors();
    const shrink::FolderScan scan = shrink::scanFolder(folder.path());
    // The result is still alive here, so a descriptor held inside it would show up as well as one
    // leaked by the scan.
    EXPECT_EQ(openDescriptors(), before);
    struct stat st {};
    ASSERT_EQ(::stat(folder.path().constData(), &st), 0);
    // Device and inode together identify the folder itself, whatever path leads to it.
    EXPECT_EQ(scan.folder.device, std::uint64_t(st.st_dev));
    EXPECT_EQ(scan.folder.inode, std::uint64_t(st.st_ino));
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(scan.pictures.size(), 1u);
    EXPECT_EQ(scan.pictures[0].native, "a.jpg");
}

} // namespace
