// The shrink run through the real window on the offscreen platform: what
// becomes of each picture, what is skipped, and how a failing entry stops
// the run without touching it or anything after it.

#include "app/form1.h"
#include "sandbox/decoder_helper.h"
#include "sandbox/decoder_pool.h"
#include "platform/files.h"
#include "imaging/library.h"
#include "shrink/run.h"
#include "support/files.h"
#include "support/near_colour.h"
#include "support/pictures.h"
#include "support/printers.h"
#include "support/shrink_button.h"
#include "support/recording_desktop.h"
#include "support/wmf_writer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

// Tests compare the whole list of recorded messages with this one text, so a match also proves
// that the run showed no second box.
const QString kDone = QStringLiteral("完成資料夾內，所有圖形縮小");

// Takes the entry as it stands in the list, without its folder. The tests compare the full
// sentence, so the spaces inside the brackets count too.
QString failureText(const QString &entry)
{
    return QStringLiteral("圖形轉換到 [ ") + entry + QStringLiteral(" ] 出現錯誤，請確定此圖形是否故障");
}

// A picture folder with the window over it.
class ShrinkRun : public testing::Test, public TestFolder {
public: // the collision table prepares folders through these
    // A run must leave no broken link, pipe or socket behind either.
    ShrinkRun() : TestFolder(kFiles | QDir::System) {}

    // The order of these members matters: C++ destroys them in reverse, so the window goes first,
    // then the imaging library, then the pool, then the desktop. Each one outlives whatever was
    // constructed with it.
    RecordingDesktop desktop;
    // Pictures are decoded in helper processes, as in the program.
    sandbox::DecoderPool pictures{{QByteArrayLiteral("/proc/self/exe"), 4}};
    // Built on the pool above, so the pool must be declared first. Tests also reach it directly,
    // to make its start fail.
    imaging::GdiPlus gdiplus{pictures};
    // Null until openWindow is called. A test that opens the window again replaces the old one
    // here; the new window is constructed and then the old one is destroyed.
    std::unique_ptr<Form1> form;

    // QFileInfo::exists follows a link and says no when its target is missing. The second half
    // counts such a dangling link as present, so a name taken by one is not mistaken for a free
    // name.
    bool exists(const QString &name) const { return QFileInfo::exists(at(name)) || QFileInfo(at(name)).isSymLink(); }

    // Loads the window over the folder; with `order`, the list then holds
    // exactly those names in that order, so a test can say which comes
    // first whatever order the file system lists them in.
    void openWindow(const QStringList &order = {})
    {
        // The folder must be filled before this point, since load lists what it finds there. A
        // picture put in later is not on the list unless the test passes it in order.
        form = std::make_unique<Form1>(desktop, gdiplus, Form1Settings{QFile::encodeName(dir.path()), QString()});
        form->load();
        // An empty order keeps the list that load made, so tests calling openWindow without names
        // also check that the scan finds their picture.
        if (!order.isEmpty()) {
            std::vector<platform::FileName> names;
            for (const QString &name : order)
                names.push_back(platform::FileName::fromText(name));
            form->showPictureList(names);
        }
        form->showCentred();
        // A failed ASSERT leaves openWindow but not the test that called it; the test is still
        // marked as failed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }

    // Presses and releases a mouse button on the shrink button, as a user does.
    void release(Qt::MouseButton button = Qt::LeftButton) { pressAndReleaseShrinkButton(*form, button); }

    // Gives the texts in the order shown, since the start of the test or the last clear of
    // desktop.messages. Titles and styles are left out, so tests that care about them look at
    // desktop.messages itself.
    QStringList messageTexts() const
    {
        QStringList texts;
        for (const auto &message : desktop.messages)
            texts << message.text;
        return texts;
    }
};

// What a converted file must be: a 98 × 98, 24-bit bitmap with a 40-byte
// header, which Qt's own reader reads too.
void expectShrunkBitmap(const QByteArray &data, const std::string &what)
{
    SCOPED_TRACE(what);
    // 54 is the 14-byte file header plus the 40-byte info header. The reads below go up to byte
    // 33, so this must stop the function on short or empty data before they run.
    ASSERT_GE(data.size(), 54);
    EXPECT_TRUE(data.startsWith("BM"));
    // The info header begins at byte 14, right after the file header, with its own size. The bit
    // depth lies 14 bytes into it (28) and the compression 16 bytes into it (30), all
    // little-endian.
    EXPECT_EQ(qFromLittleEndian<quint32>(data.constData() + 14), 40u) << "info header size";
    EXPECT_EQ(qFromLittleEndian<quint16>(data.constData() + 28), 24u) << "bits per pixel";
    EXPECT_EQ(qFromLittleEndian<quint32>(data.constData() + 30), 0u) << "compression";
    // Data that Qt cannot decode gives a null image of size 0 × 0, so this line fails for an
    // unreadable bitmap as well as for one of the wrong size.
    EXPECT_EQ(QImage::fromData(data, "BMP").size(), QSize(98, 98));
}

// One row of the conversion table. The source's ending decides nothing about its bytes: make
// supplies those, and the row must keep the two in step.
struct Conversion {
    const char *row;
    QString source;
    QString output;
    // A function rather than the bytes themselves, so that a picture is encoded when its own test
    // runs and not while the table is being built.
    std::function<QByteArray()> make;
    QColor mean; // of the output
    // GoogleTest finds this when it prints a parameter and shows the row's name instead of a dump
    // of the struct.
    friend void PrintTo(const Conversion &c, std::ostream *out) { *out << c.row; }
};

class Converts : public ShrinkRun, public testing::WithParamInterface<Conversion> {};

// Each row runs alone in a fresh folder beside a text file. The run must convert the picture,
// delete the source where the name changes, and leave the text file as it was.
TEST_P(Converts, ToA98PixelBitmapOfTheSameMeanColour)
{
    const Conversion &c = GetParam();
    put(c.source, c.make());
    put(QStringLiteral("notes.txt"), "left alone");
    openWindow();
    release();

    EXPECT_EQ(messageTexts(), QStringList{kDone});
    expectShrunkBitmap(contentOf(c.output), c.row);
    // Rows such as pic.bmp are replaced under their own name, so source and output are one file.
    // In the others the source must be gone, including pic.BMP, whose output pic.bmp differs from
    // it only in case.
    if (c.source != c.output) {
        EXPECT_FALSE(exists(c.source));
    }
    // The mean does not depend on which half is red, so it shows lost or wrongly coloured areas
    // rather than a flipped picture. The margin of 10 per comparison leaves room for JPEG loss and
    // for scaling.
    const QColor mean = colours::meanColour(QImage::fromData(contentOf(c.output)), colours::Rounding::ToNearest);
    EXPECT_TRUE(nearColour(mean.rgba(), c.mean.rgba(), 10, colours::Alpha::Ignored));
    EXPECT_EQ(contentOf(QStringLiteral("notes.txt")), "left alone");
    // The two are the bitmap and notes.txt. The listing includes hidden names, so a temporary file
    // left by the run would make it three.
    EXPECT_EQ(files().size(), 2) << files().join(' ').toStdString();
}

// The red and blue of kPurple are equal, so a swap of these channels would not show in it. It does
// show in the rows of plain kRed, where (220, 30, 30) would become (30, 30, 220).
const QColor kRed(220, 30, 30);
const QColor kBlue(30, 60, 220);
const QColor kPurple(125, 45, 125); // the mean of kRed and kBlue

// The usual test picture. Its mean is kPurple at any size that splits into equal halves: (220 +
// 30) / 2 = 125, (30 + 60) / 2 = 45, (30 + 220) / 2 = 125.
QImage redBlue(QSize size)
{
    return fixtures::twoTone(size, kRed, kBlue);
}

// A placeable metafile of 200 × 100 logical units, shapes drawn without
// an outline.
WmfWriter metafile200By100()
{
    WmfWriter wmf;
    // The window has the origin and extent of the frame, so callers can give coordinates straight
    // in units of the 200 × 100 picture.
    wmf.frame(0, 0, 200, 100).windowOrg(0, 0).windowExt(200, 100);
    // The pen stays selected in the writer that is returned, so it holds for the shapes the caller
    // adds. A black outline would darken the mean colour that the rows check.
    wmf.select(wmf.pen(Qt::black, 1, WmfWriter::kPenNull));
    return wmf;
}

// The table covers the formats, bit depths and spellings of the ending. Row names contain spaces
// and punctuation, which GoogleTest does not accept in a test name, so they pass through rowName.
INSTANTIATE_TEST_SUITE_P(
    Table, Converts,
    testing::Values(Conversion{"JPEG", "photo.jpg", "photo.bmp",
                               [] {
                                   return fixtures::jpeg(redBlue({640, 480}));
                               },
                               kPurple},
                    Conversion{"JPEG, capital ending", "photo.JPG", "photo.bmp",
                               [] {
                                   // Taller than wide, and with an ending in capitals: the
                                   // output's ending is still written in small letters.
                                   return fixtures::jpeg(redBlue({300, 500}));
                               },
                               kPurple},
                    Conversion{"JPEG smaller than the canvas", "tiny.jpg", "tiny.bmp",
                               [] {
                                   // The expected mean is plain kRed, so the picture must be
                                   // stretched over the canvas. Drawn at its own size it would
                                   // cover 48 of the 9604 pixels and the background would set the
                                   // mean.
                                   return fixtures::jpeg(fixtures::flat({8, 6}, kRed));
                               },
                               kRed},
                    Conversion{"GIF", "anim.gif", "anim.bmp",
                               [] {
                                   return fixtures::gif(redBlue({200, 100}));
                               },
                               kPurple},
                    Conversion{"GIF, capital ending", "ANIM.GIF", "ANIM.bmp",
                               [] {
                                   return fixtures::gif(redBlue({120, 120}));
                               },
                               kPurple},
                    Conversion{"GIF with transparency over the white canvas", "clear.gif", "clear.bmp",
                               [] {
                                   // White is the transparent colour, so that half shows the
                                   // canvas. The mean of red and white is (220 + 255) / 2 = 237.5,
                                   // rounded to 238, and (30 + 255) / 2 = 142.5, rounded to 143.
                                   return fixtures::gif(fixtures::twoTone({64, 64}, kRed, Qt::white), true, Qt::white);
                               },
                               QColor(238, 143, 143)},
                    Conversion{"BMP 24-bit, replaced under its own name", "pic.bmp", "pic.bmp",
                               [] {
                                   return fixtures::bmp(redBlue({400, 300}), 24);
                               },
                               kPurple},
                    Conversion{"BMP 32-bit, capital ending", "pic.BMP", "pic.bmp",
                               [] {
                                   return fixtures::bmp(redBlue({150, 150}), 32);
                               },
                               kPurple},
                    Conversion{"BMP 8-bit palette", "eight.bmp", "eight.bmp",
                               [] {
                                   return fixtures::bmp(redBlue({100, 60}), 8);
                               },
                               kPurple},
                    Conversion{"BMP 1-bit", "mono.bmp", "mono.bmp",
                               [] {
                                   // Half black and half white give 127.5, which rounds to the 128
                                   // expected below.
                                   return fixtures::bmp(fixtures::twoTone({64, 32}, Qt::black, Qt::white), 1);
                               },
                               QColor(128, 128, 128)},
                    Conversion{"BMP 2 × 2 enlarged", "two.bmp", "two.bmp",
                               [] {
                                   return fixtures::bmp(redBlue({2, 2}), 24);
                               },
                               kPurple},
                    Conversion{"WMF, placeable", "drawing.wmf", "drawing.bmp",
                               [] {
                                   WmfWriter wmf = metafile200By100();
                                   wmf.select(wmf.brush(kRed));
                                   // The shapes reach one unit beyond the frame, so that no strip
                                   // of background is left at the edges. The blue one is drawn
                                   // later and starts at 100, covering the red's extra unit, which
                                   // leaves two equal halves.
                                   wmf.rectangle(-1, -1, 101, 101);
                                   wmf.select(wmf.brush(kBlue));
                                   wmf.rectangle(100, -1, 201, 101);
                                   return wmf.finish();
                               },
                               kPurple},
                    // The text's fonts are loaded and drawn by the picture's process:
                    // red on red, so only a decode that failed changes the colour.
                    Conversion{"WMF with text", "label.wmf", "label.bmp",
                               [] {
                                   WmfWriter wmf = metafile200By100();
                                   wmf.select(wmf.brush(kRed));
                                   wmf.rectangle(-1, -1, 201, 101);
                                   wmf.select(wmf.font(-60, "Helvetica"));
                                   // Without this the text would be drawn on a filled background
                                   // box, and that box would change the colour even though the
                                   // letters are red on red.
                                   wmf.transparentText();
                                   wmf.textColour(kRed);
                                   wmf.textOut(10, 10, "Hello");
                                   return wmf.finish();
                               },
                               kRed},
                    Conversion{"no dot before the ending", "mygif", "mybmp",
                               [] {
                                   // The last three characters are replaced whether or not a dot
                                   // stands before them, so mygif becomes mybmp.
                                   return fixtures::gif(redBlue({50, 50}));
                               },
                               kPurple}),
    [](const testing::TestParamInfo<Conversion> &info) { return rowName(info.param.row); });

// Checks the naming rule alone, without a window or files. The rule works on the name's bytes and
// does not look at what the ending is.
TEST(OutputName, ReplacesTheLastThreeCharactersByBmp)
{
    const auto output = [](const QByteArray &bytes) {
        return shrink::outputNameFor(platform::FileName::fromNative(bytes)).native;
    };
    EXPECT_EQ(output("photo.jpg"), "photo.bmp");
    EXPECT_EQ(output("photo.JPG"), "photo.bmp");
    EXPECT_EQ(output("photo.GIF"), "photo.bmp");
    EXPECT_EQ(output("photo.bmp"), "photo.bmp");
    EXPECT_EQ(output("mygif"), "mybmp");
    // The shortest name here: its three characters are all ending, so nothing of it remains in
    // front of bmp.
    EXPECT_EQ(output("gif"), "bmp");
    EXPECT_EQ(output("圖形.wmf"), "圖形.bmp");
    EXPECT_EQ(output("caf\xE9.jpg"), "caf\xE9.bmp"); // not UTF-8: the bytes are kept
    // The text form is for display: the byte E9 is not valid UTF-8 and becomes the replacement
    // character there, while the native form above keeps it. Files must therefore be named by the
    // native form.
    EXPECT_EQ(shrink::outputNameFor(platform::FileName::fromNative("caf\xE9.jpg")).text,
              QStringLiteral("caf\uFFFD.bmp"));
}

// The size to try and whether the run should leave a picture of that size alone.
struct SkipCase {
    const char *row;
    QSize size;
    bool skipped;
    friend void PrintTo(const SkipCase &c, std::ostream *out) { *out << c.row; }
};

class SkipTest : public ShrinkRun, public testing::WithParamInterface<SkipCase> {};

// A skipped picture is no failure: the run ends with the same message either way, so the file's
// bytes are what tells the two outcomes apart.
TEST_P(SkipTest, LeavesPicturesOf98PixelsInEitherDimension)
{
    const SkipCase &c = GetParam();
    const QByteArray original = fixtures::bmp(redBlue(c.size));
    put(QStringLiteral("s.bmp"), original);
    openWindow();
    release();
    EXPECT_EQ(messageTexts(), QStringList{kDone});
    if (c.skipped) {
        EXPECT_EQ(contentOf(QStringLiteral("s.bmp")), original);
    } else {
        EXPECT_NE(contentOf(QStringLiteral("s.bmp")), original);
        expectShrunkBitmap(contentOf(QStringLiteral("s.bmp")), c.row);
    }
    // The hidden control keeps the size of the last picture measured, in twips: two pixels more
    // than the picture, at 15 twips a pixel. A width of 98 gives (98 + 2) × 15 = 1500, a width of
    // 97 gives 1485.
    EXPECT_EQ(form->controls().縮圖.width(), float((c.size.width() + 2) * 15));
    EXPECT_FALSE(form->controls().縮圖.isVisible());
}

// The sizes 97 and 99 lie on either side of 98 and are both converted, even together in one
// picture, so the rule is equality with 98 and not a limit. One side of 98 is enough to skip.
INSTANTIATE_TEST_SUITE_P(Table, SkipTest,
                         testing::Values(SkipCase{"w98_h98", {98, 98}, true}, SkipCase{"w98_h50", {98, 50}, true},
                                         SkipCase{"w50_h98", {50, 98}, true}, SkipCase{"w97_h97", {97, 97}, false},
                                         SkipCase{"w99_h99", {99, 99}, false}, SkipCase{"w97_h99", {97, 99}, false},
                                         SkipCase{"w100_h100", {100, 100}, false}),
                         [](const auto &info) { return std::string(info.param.row); });

// The left button is the default of release and is covered by the other tests.
TEST_F(ShrinkRun, AnyMouseButtonStartsTheRun)
{
    for (const Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
        put(QStringLiteral("a.jpg"), fixtures::jpeg(redBlue({40, 40})));
        // Both rounds share one desktop, so the first round's message has to go before the second
        // is compared.
        desktop.messages.clear();
        openWindow();
        release(button);
        EXPECT_EQ(messageTexts(), QStringList{kDone});
        EXPECT_TRUE(exists(QStringLiteral("a.bmp")));
        // The second round writes a.bmp again, and a run refuses to overwrite a file that is
        // already there.
        QFile::remove(at(QStringLiteral("a.bmp")));
    }
}

TEST_F(ShrinkRun, StopsAtTheFirstFailingEntryAndTouchesNothingAfterIt)
{
    const QByteArray later = fixtures::jpeg(redBlue({60, 60}));
    put(QStringLiteral("first.jpg"), fixtures::jpeg(redBlue({60, 60})));
    put(QStringLiteral("broken.jpg"), "this is no picture at all");
    put(QStringLiteral("later.jpg"), later);
    // The order is given because the test depends on it: one picture before the broken one and one
    // after it, whatever the file system would list first.
    openWindow({"first.jpg", "broken.jpg", "later.jpg"});
    release();

    EXPECT_EQ(messageTexts(), QStringList{failureText("broken.jpg")});
    EXPECT_EQ(desktop.messages[0].title, QStringLiteral("圖形錯誤提示"));
    EXPECT_EQ(desktop.messages[0].style, forms::MessageStyle::Exclamation);
    // Stopping does not undo earlier work: the picture before the broken one stays converted and
    // its source stays deleted.
    EXPECT_TRUE(exists(QStringLiteral("first.bmp")));
    EXPECT_FALSE(exists(QStringLiteral("first.jpg")));
    EXPECT_EQ(contentOf(QStringLiteral("broken.jpg")), "this is no picture at all");
    EXPECT_FALSE(exists(QStringLiteral("broken.bmp")));
    EXPECT_EQ(contentOf(QStringLiteral("later.jpg")), later);
    EXPECT_FALSE(exists(QStringLiteral("later.bmp")));
    // The list and the count stay what the scan found.
    EXPECT_EQ(form->controls().圖形清單.count(), 3);
}

// The message box names the picture; a user who started the program from
// a terminal also learns why it failed, in one line of the run's log.
QStringList shrinkLog;
// Qt takes a plain function here, which cannot capture a test's variables, so the lines go into
// the list at file scope. The category may be null and is tested first; messages of other
// categories are dropped.
void recordShrinkLog(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    if (context.category && QByteArrayView(context.category) == "pelorin.shrink")
        shrinkLog << text;
}

TEST_F(ShrinkRun, SaysWhyAPictureFailedInOneLineOfItsLog)
{
    put(QStringLiteral("first.jpg"), fixtures::jpeg(redBlue({60, 60})));
    put(QStringLiteral("broken.jpg"), "this is no picture at all");
    openWindow({"first.jpg", "broken.jpg"});
    // Cleared after the window is open, so that the single line counted below comes from the run
    // and not from loading the folder.
    shrinkLog.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordShrinkLog);
    release();
    // The handler is global to the process, so the earlier one is put back before the checks and
    // before other tests run.
    qInstallMessageHandler(previous);

    // Must stop the test here if the list is empty, because the next lines read its first element.
    ASSERT_EQ(shrinkLog.size(), 1) << shrinkLog.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(shrinkLog[0].startsWith(QStringLiteral("broken.jpg could not be converted: ")))
        << shrinkLog[0].toStdString();
    EXPECT_TRUE(shrinkLog[0].contains(QStringLiteral("no BMP, JPEG, GIF or WMF picture")))
        << shrinkLog[0].toStdString();
}

// A picture to be cut. Its bytes are made complete and the test shortens them, so one row serves
// for several lengths.
struct Cut {
    const char *row;
    QString name;
    std::function<QByteArray()> make;
    friend void PrintTo(const Cut &c, std::ostream *out) { *out << c.row; }
};

class CutShort : public ShrinkRun, public testing::WithParamInterface<Cut> {};

// However a picture is cut short, the run names it and leaves it whole:
// the cut file as it was, no bitmap, nothing after it touched.
TEST_P(CutShort, IsNamedAndLeftAsItWas)
{
    const QByteArray whole = GetParam().make();
    const QByteArray after = fixtures::jpeg(redBlue({30, 30}));
    // The three cuts share one folder. Each round writes the cut file anew, clears the messages
    // and opens a fresh window, so nothing carries over from the round before.
    for (const double fraction : {0.1, 0.5, 0.9}) {
        SCOPED_TRACE(fraction);
        const QByteArray cut = whole.left(qsizetype(whole.size() * fraction));
        put(GetParam().name, cut);
        put(QStringLiteral("zz.jpg"), after);
        desktop.messages.clear();
        // The cut picture comes first, so that zz.jpg is an entry the run has not reached when it
        // stops.
        openWindow({GetParam().name, "zz.jpg"});
        release();
        EXPECT_EQ(messageTexts(), QStringList{failureText(GetParam().name)});
        EXPECT_EQ(contentOf(GetParam().name), cut);
        EXPECT_EQ(contentOf(QStringLiteral("zz.jpg")), after);
        // A bitmap begun from the part that could be read, or a temporary file, would make this
        // more than two.
        EXPECT_EQ(files().size(), 2) << files().join(' ').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CutShort,
                         testing::Values(Cut{"JPEG", "cut.jpg",
                                             [] {
                                                 return fixtures::jpeg(redBlue({300, 200}));
                                             }},
                                         Cut{"GIF", "cut.gif",
                                             [] {
                                                 return fixtures::gif(redBlue({120, 90}));
                                             }},
                                         Cut{"BMP", "cut.BMP",
                                             [] {
                                                 return fixtures::bmp(redBlue({120, 90}));
                                             }},
                                         Cut{"WMF", "cut.wmf",
                                             [] {
                                                 WmfWriter wmf;
                                                 wmf.frame(0, 0, 200, 100);
                                                 wmf.select(wmf.brush(kRed));
                                                 // The overlapping rectangles fill the metafile with
                                                 // drawing records, so there is plenty to lose at the
                                                 // end. The first spans 0 to 50 and the last 95 to
                                                 // 145, inside the frame of 200; metafile coordinates
                                                 // are 16-bit.
                                                 for (int i = 0; i < 20; ++i)
                                                     wmf.rectangle(qint16(i * 5), 0, qint16(i * 5 + 50), 100);
                                                 return wmf.finish();
                                             }}),
                         [](const auto &info) { return std::string(info.param.row); });

// Both pictures pass through the same window one after the other. If the canvas were not cleared
// between them, the red of the first would show through the second.
TEST_F(ShrinkRun, ATransparentPictureShowsTheBackgroundNotThePictureBefore)
{
    put(QStringLiteral("red.jpg"), fixtures::jpeg(fixtures::flat({50, 50}, kRed)));
    // The whole picture is in the transparent colour, so nothing of it is drawn and the result is
    // the bare background.
    put(QStringLiteral("clear.gif"), fixtures::gif(fixtures::flat({50, 50}, Qt::white), true, Qt::white));
    openWindow({"red.jpg", "clear.gif"});
    release();
    EXPECT_EQ(messageTexts(), QStringList{kDone});
    const QColor mean =
        colours::meanColour(QImage::fromData(contentOf(QStringLiteral("clear.bmp"))), colours::Rounding::ToNearest);
    // Compared with the window's own palette instead of a fixed white. The margin is just 2, since
    // a plain background has no loss from JPEG or scaling to allow for.
    EXPECT_TRUE(nearColour(mean.rgba(), form->palette().color(QPalette::Base).rgba(), 2, colours::Alpha::Ignored));
}

// The list is not scanned again after a run, so it still names photo.jpg, which the first run
// deleted. The second run fails at that name.
TEST_F(ShrinkRun, ASecondRunStopsAtTheFirstPictureTheFirstRunReplaced)
{
    put(QStringLiteral("photo.jpg"), fixtures::jpeg(redBlue({80, 80})));
    put(QStringLiteral("keep.bmp"), fixtures::bmp(redBlue({80, 80})));
    // keep.bmp comes first so that the second run meets its own earlier output, passes over it,
    // and then reaches the missing photo.jpg.
    openWindow({"keep.bmp", "photo.jpg"});
    release();
    ASSERT_EQ(messageTexts(), QStringList{kDone});
    const QByteArray shrunk = contentOf(QStringLiteral("keep.bmp"));

    release();
    // The messages were not cleared in between: the first is from the completed run, the second
    // from the one that stopped.
    EXPECT_EQ(messageTexts(), (QStringList{kDone, failureText("photo.jpg")}));
    // The bitmap the first run made measures 1500 twips and is skipped.
    EXPECT_EQ(contentOf(QStringLiteral("keep.bmp")), shrunk);
    EXPECT_TRUE(exists(QStringLiteral("photo.bmp")));
}

TEST_F(ShrinkRun, WhenEveryEntryIsSkippedNothingChangesAndTheRunCompletes)
{
    const QByteArray a = fixtures::bmp(redBlue({98, 98}));
    const QByteArray b = fixtures::bmp(redBlue({98, 40}));
    put(QStringLiteral("a.bmp"), a);
    put(QStringLiteral("b.BMP"), b);
    openWindow();
    release();
    EXPECT_EQ(messageTexts(), QStringList{kDone});
    EXPECT_EQ(contentOf(QStringLiteral("a.bmp")), a);
    EXPECT_EQ(contentOf(QStringLiteral("b.BMP")), b);
    // A skipped picture is not renamed either, so b.BMP keeps its capital ending.
    EXPECT_EQ(files(), (QStringList{"a.bmp", "b.BMP"}));
}

TEST_F(ShrinkRun, AReadOnlyPictureIsDrawnThenKeptAndNamed)
{
    const QByteArray original = fixtures::jpeg(fixtures::flat({40, 40}, kBlue));
    put(QStringLiteral("locked.jpg"), original);
    // On Unix, deleting a file needs write permission on its folder and not on the file, so mode
    // 0444 alone would not stop a plain unlink. The run has to respect the read-only mode itself.
    ASSERT_EQ(::chmod(QFile::encodeName(at("locked.jpg")).constData(), 0444), 0);
    openWindow();
    release();
    EXPECT_EQ(messageTexts(), QStringList{failureText("locked.jpg")});
    EXPECT_EQ(contentOf(QStringLiteral("locked.jpg")), original);
    EXPECT_FALSE(exists(QStringLiteral("locked.bmp")));
    // It was drawn before the deletion was refused.
    const QColor shown = colours::meanColour(form->controls().確定圖形.persistentImage(), colours::Rounding::ToNearest);
    EXPECT_TRUE(nearColour(shown.rgba(), kBlue.rgba(), 10, colours::Alpha::Ignored));
}

// The start is made to fail after the window is open, so the failure falls in the run itself. This
// ends the program instead of naming a picture.
TEST_F(ShrinkRun, AFailedStartOfTheImagingLibraryEndsTheProgram)
{
    const QByteArray original = fixtures::jpeg(redBlue({40, 40}));
    put(QStringLiteral("a.jpg"), original);
    openWindow();
    gdiplus.failStartupWith(imaging::GdiPlus::GenericError);
    // The recording desktop throws ProgramEnded where the real program would end, which lets the
    // test go on and look at the folder. If release returns normally, FAIL reports it.
    try {
        release();
        FAIL() << "the program went on";
    } catch (const RecordingDesktop::ProgramEnded &end) {
        EXPECT_NE(end.status, 0);
    }
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_EQ(desktop.messages[0].text, QStringLiteral("圖形縮小時˙發生錯誤！"));
    EXPECT_EQ(desktop.messages[0].title, QStringLiteral("縮圖錯誤"));
    EXPECT_EQ(desktop.messages[0].style, forms::MessageStyle::Critical);
    EXPECT_EQ(contentOf(QStringLiteral("a.jpg")), original);
    EXPECT_EQ(files(), QStringList{"a.jpg"});
}

TEST_F(ShrinkRun, AnEmptyListCompletesAtOnce)
{
    put(QStringLiteral("notes.txt"), "x");
    desktop.messages.clear();
    openWindow();
    // Opening a window over a folder without pictures may show messages of its own; they are
    // dropped so that the run's message stands alone.
    desktop.messages.clear();
    // Out of reach for a user (the button is hidden); the run still holds.
    form->showPictureList({});
    form->controls().確定縮小.setVisible(true);
    release();
    EXPECT_EQ(messageTexts(), QStringList{kDone});
}

TEST_F(ShrinkRun, ASecondRunOnTheSameFolderIsRefusedAndChangesNothing)
{
    const QByteArray original = fixtures::jpeg(redBlue({40, 40}));
    put(QStringLiteral("a.jpg"), original);
    // Looks like the unfinished output of a run in progress. The refused run must leave it in
    // place, since the holder of the lock may still be writing it.
    put(QStringLiteral(".pelorin-0123456789abcdef.tmp"), "the other run's bitmap, half written");
    openWindow();
    // Another window's run holds the folder.
    const auto other = platform::Folder::open(QFile::encodeName(dir.path()));
    // The lock is taken through a second Folder object on the same path, and it stays held until
    // unlock is called below.
    platform::FolderLock held = other->lockForRun();
    ASSERT_TRUE(held);
    release();
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_EQ(desktop.messages[0].text, QStringLiteral("另一個視窗正在縮小此資料夾內的圖形，請稍後再試"));
    EXPECT_EQ(desktop.messages[0].title, QStringLiteral("圖形錯誤提示"));
    EXPECT_EQ(desktop.messages[0].style, forms::MessageStyle::Exclamation);
    EXPECT_EQ(files(), (QStringList{".pelorin-0123456789abcdef.tmp", "a.jpg"}));
    EXPECT_EQ(contentOf(QStringLiteral("a.jpg")), original);

    // The same window can run once the lock is free, so a refusal leaves nothing behind that
    // blocks it. The refusal's message is still in the list, which is why the next check takes the
    // last one.
    held.unlock();
    release();
    EXPECT_EQ(messageTexts().last(), kDone);
    EXPECT_TRUE(exists(QStringLiteral("a.bmp")));
}

TEST_F(ShrinkRun, AFolderGoneBeforeTheRunNamesTheFirstEntry)
{
    const QByteArray original = fixtures::jpeg(redBlue({40, 40}));
    put(QStringLiteral("a.jpg"), original);
    openWindow();
    const QString aside = dir.path() + QStringLiteral(".aside");
    ASSERT_TRUE(QDir().rename(dir.path(), aside));
    release();
    // The folder is put back before the checks, because contentOf looks for files under the
    // original path, and so that the temporary folder is found there when it is cleaned up.
    QDir().rename(aside, dir.path());
    EXPECT_EQ(messageTexts(), QStringList{failureText("a.jpg")});
    EXPECT_EQ(contentOf(QStringLiteral("a.jpg")), original);
}

// The folder renamed while the window waits, and another (a card of the
// same camera, or a link to one) put at its path: the run works on the
// folder it listed or not at all, so nothing changes in either, and the
// box names the first entry.
struct Replacing {
    const char *row;
    // True puts a symbolic link at the folder's path, leading to another folder; false puts a new
    // folder there directly.
    bool byLink;
    friend void PrintTo(const Replacing &r, std::ostream *out) { *out << r.row; }
};

class FolderReplacedBeforeThePress : public ShrinkRun, public testing::WithParamInterface<Replacing> {};

// The replacement also holds an a.jpg, so a run that merely opened the path again would find a
// picture of the right name and convert the wrong one.
TEST_P(FolderReplacedBeforeThePress, ChangesNothingAndNamesTheFirstEntry)
{
    const QByteArray original = fixtures::jpeg(redBlue({40, 40}));
    // A different size from the original, so the bytes differ and the checks can tell which
    // folder's picture they are reading.
    const QByteArray other = fixtures::jpeg(redBlue({60, 30}));
    put(QStringLiteral("a.jpg"), original);
    openWindow();
    const QString aside = dir.path() + QStringLiteral(".aside");
    const QString another = dir.path() + QStringLiteral(".another");
    ASSERT_TRUE(QDir().rename(dir.path(), aside));
    ASSERT_TRUE(QDir().mkdir(GetParam().byLink ? another : dir.path()));
    putFile((GetParam().byLink ? another : dir.path()) + QStringLiteral("/a.jpg"), other);
    if (GetParam().byLink) {
        ASSERT_TRUE(QFile::link(another, dir.path()));
    }
    release();
    // What stands at the path is read before the cleanup removes it. The listing includes hidden
    // files, so a temporary file in the wrong folder would show.
    const QByteArray there = fileContents(dir.path() + QStringLiteral("/a.jpg")).value_or("<missing>");
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    QFile::remove(dir.path() + QStringLiteral("/a.jpg"));
    // Removes the path if it is a link; a real folder is left for rmdir on the next line. One of
    // the two fails harmlessly in each row, and the path must be free before the original folder
    // is moved back.
    QFile::remove(dir.path());
    QDir().rmdir(dir.path());
    QDir(another).removeRecursively();
    QDir().rename(aside, dir.path());
    EXPECT_EQ(messageTexts(), QStringList{failureText("a.jpg")});
    EXPECT_EQ(there, other);
    EXPECT_EQ(left, QStringList{"a.jpg"});
    EXPECT_EQ(files(), QStringList{"a.jpg"});
    EXPECT_EQ(contentOf(QStringLiteral("a.jpg")), original);
}

INSTANTIATE_TEST_SUITE_P(Table, FolderReplacedBeforeThePress,
                         testing::Values(Replacing{"by_another_folder", false}, Replacing{"by_a_link", true}),
                         [](const auto &info) { return std::string(info.param.row); });

TEST_F(ShrinkRun, LeavesNothingOfTheFolderOpenAfterTheRun)
{
    put(QStringLiteral("a.jpg"), fixtures::jpeg(redBlue({40, 40})));
    put(QStringLiteral("b.gif"), fixtures::gif(redBlue({40, 40})));
    openWindow();
    release();
    ASSERT_EQ(messageTexts(), QStringList{kDone});
    // A card can then be unmounted with the window still open.
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // The System filter is needed to list links whose target does not exist as a file, such as
    // pipes and sockets. It also brings in open files that were deleted, whose target still begins
    // with the folder's path.
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        EXPECT_FALSE(target.startsWith(folder)) << target.toStdString();
    }
}

struct Collision {
    const char *row;
    std::function<void(ShrinkRun &)> prepare; // beside photo.jpg
    // photo.bmp is kept off the list when it is just an obstacle. Listed, it would be handled as a
    // picture in its own right, and the run might stop at it instead of at photo.jpg.
    QStringList order;
    QStringList unchanged; // what must be as it was afterwards
    friend void PrintTo(const Collision &c, std::ostream *out) { *out << c.row; }
};

class Collides : public ShrinkRun, public testing::WithParamInterface<Collision> {
protected:
    // What a name holds: a link's target, a folder, or a file's bytes.
    QByteArray stateOf(const QString &name) const
    {
        // The link test comes first because isDir and reading the contents both follow links. A
        // link is described by its target, so a link replaced by a real file counts as a change.
        const QFileInfo info(at(name));
        if (info.isSymLink())
            return "link to " + info.symLinkTarget().toUtf8();
        if (info.isDir())
            return "folder";
        return contentOf(name);
    }
};

TEST_P(Collides, NeverOverwritesAnotherFile)
{
    const Collision &c = GetParam();
    put(QStringLiteral("photo.jpg"), fixtures::jpeg(redBlue({70, 70})));
    c.prepare(*this);
    // Taken after prepare, so that it records the obstacle as well as photo.jpg.
    QMap<QString, QByteArray> before;
    for (const QString &name : c.unchanged)
        before[name] = stateOf(name);
    // The place the link row points to, outside the folder. The process id keeps test processes
    // running at the same time apart, and any leftover is removed first so that its presence
    // afterwards means this run wrote it.
    const QString outside = QDir(dir.path()).filePath(QStringLiteral("../outside-%1.bmp").arg(::getpid()));
    QFile::remove(outside);

    openWindow(c.order);
    release();
    EXPECT_EQ(messageTexts(), QStringList{failureText(QStringLiteral("photo.jpg"))});
    for (const QString &name : c.unchanged)
        EXPECT_EQ(stateOf(name), before[name]) << name.toStdString();
    EXPECT_FALSE(QFileInfo::exists(outside)) << "written through a link";
    // The bitmap's temporary file has a name starting with a dot, and it must be gone when the
    // final name turns out to be taken.
    for (const QString &name : files())
        EXPECT_FALSE(name.startsWith('.')) << "left behind: " << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Collides,
    testing::Values(Collision{"an_unrelated_photo_bmp",
                              [](ShrinkRun &t) { t.put(QStringLiteral("photo.bmp"), "somebody else's bitmap"); },
                              {"photo.jpg"},
                              {"photo.jpg", "photo.bmp"}},
                    Collision{"photo_gif_converted_first",
                              [](ShrinkRun &t) {
                                  // Here the obstacle is made by the run itself: photo.gif becomes
                                  // photo.bmp, and photo.jpg then wants the same name. Just
                                  // photo.jpg is listed as unchanged, because the other two names
                                  // change on purpose.
                                  t.put(QStringLiteral("photo.gif"), fixtures::gif(redBlue({30, 30})));
                              },
                              {"photo.gif", "photo.jpg"},
                              {"photo.jpg"}},
                    Collision{"a_link_to_outside_named_photo_bmp",
                              [](ShrinkRun &t) {
                                  ::symlink(QStringLiteral("../outside-%1.bmp").arg(::getpid()).toUtf8().constData(),
                                            QFile::encodeName(t.at(QStringLiteral("photo.bmp"))).constData());
                              },
                              {"photo.jpg"},
                              {"photo.jpg", "photo.bmp"}},
                    Collision{"a_folder_named_photo_bmp",
                              [](ShrinkRun &t) { QDir(t.dir.path()).mkdir(QStringLiteral("photo.bmp")); },
                              {"photo.jpg"},
                              {"photo.jpg", "photo.bmp"}}),
    [](const auto &info) { return std::string(info.param.row); });

} // namespace

int main(int argc, char **argv)
{
    // The pool starts this same binary as its helpers, so the check comes before anything else.
    // Without it each helper would set up a window system and run all the tests again.
    if (sandbox::isDecoderHelper())
        return sandbox::runDecoderHelper();
    // Qt reads this when the application object is constructed, so it must be set before the next
    // line. The tests then need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need an application object, so it is made before the tests and outlives them. It
    // takes Qt's own options out of the arguments before GoogleTest reads the rest.
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
