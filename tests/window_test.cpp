// The window on Qt's offscreen platform: its layout, its start-up, the
// way mouse events are routed among its controls, and how it looks.

#include "app/form1.h"
#include "support/colours.h"
#include "support/direct_picture_source.h"
#include "support/files.h"
#include "support/pictures.h"
#include "support/recording_desktop.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QtMath>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

#include <memory>

namespace {

// Handed to each form as its site address and compared with what a click on the link launches, so
// the tests depend only on the two being the same text.
const QString kSite = QStringLiteral("https://www.example.com/pelorin/");

// Each file is created empty. That is enough for a scan, which counts pictures by name: an empty
// p0.jpg is listed. A test that runs the shrink over real pictures has to overwrite these files
// first. The folder still belongs to `dir`, which must outlive the use of the returned path.
platform::NativeName makeFolder(const QTemporaryDir &dir, const QStringList &names)
{
    for (const QString &name : names)
        putFile(dir.filePath(name), {});
    return platform::nativePath(dir.path());
}

// Where a point of a light control lies, for sending the mouse there.
QPoint middleOf(const forms::LightControl &control)
{
    // QRect::center() rounds down on whole pixels. For the shrink button at (16, 396), sized 185
    // by 41, it gives (108, 416). The point is in window coordinates, so it is sent to the form
    // and not to a child widget.
    return control.geometry().center();
}

QRgb rgb(int r, int g, int b)
{
    return qRgb(r, g, b);
}

// Alpha is left out, since the colour checks that print this text compare only red, green and
// blue.
QString describe(QRgb colour)
{
    return QStringLiteral("(%1, %2, %3)").arg(qRed(colour)).arg(qGreen(colour)).arg(qBlue(colour));
}

// Pictures read in this process, as a run's helpers give them, where the
// one named `slowName` takes until `whileInHand` returns true, serving the
// window meanwhile as the decoder pool does while a long picture decodes.
class SlowPictureSource final : public codecs::PictureSource {
public:
    // Compared with the text form of the file name, as the list shows it, not with the native
    // bytes.
    QString slowName;
    // Polled about once a millisecond, not called once, so a callback that starts something must
    // remember that it has done so. While it is null no picture is slow, whatever `slowName`
    // holds.
    std::function<bool()> whileInHand;

    void expect(std::shared_ptr<const platform::Folder> folder, const std::vector<platform::NativeName> &names,
                QSize frameSize) override
    {
        direct_.expect(std::move(folder), names, frameSize);
    }
    // Only measuring is slowed, and load() goes straight through. The wait happens inside the
    // caller's run, on the same thread, so nothing but serveCurrent() lets events in meanwhile.
    // With at most 20000 rounds of at least 1 ms, the wait gives up after 20 seconds or somewhat
    // more and then measures the picture anyway, leaving the test's own checks to fail.
    QSize measure(const platform::NativeName &name) override
    {
        if (whileInHand && platform::FileName::fromNative(name).text == slowName) {
            // Bounded, so that a window that never serves fails the test
            // instead of hanging it.
            for (int i = 0; i < 20000 && !whileInHand(); ++i) {
                forms::BusyWindow::serveCurrent();
                QThread::msleep(1);
            }
        }
        return direct_.measure(name);
    }
    codecs::LoadedPicture load(const platform::NativeName &name) override { return direct_.load(name); }

private:
    fixtures::DirectPictureSource direct_;
};

// Counts the paint events a widget gets.
class PaintCounter final : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // The comparison adds 1 for a paint event and 0 for any other.
        paints += event->type() == QEvent::Paint;
        // False passes the event on to the widget. Returning true would swallow it, and the window
        // would stop painting and closing.
        return false;
    }
};

} // namespace

// QTest runs init(), one test row and cleanup() in turn, so each row gets its own folder, recorder
// and form. Most tests call open() and then send mouse or key events to the form. They read the
// result from the controls, from frontToBack(), or from the messages and launches that `desktop_`
// recorded. Tests of the state before loading build a local Form1 on a folder that does not exist,
// which works because the folder is first read in load().
class WindowTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    RecordingDesktop desktop_;
    SlowPictureSource pictures_;
    // Built on `pictures_`, so it must stay declared after it. Setting `slowName` later still
    // takes effect, because the picture source is used through a reference.
    imaging::GdiPlus gdiplus_{pictures_};
    // Declared last so that it is destroyed first, before the desktop and the imaging objects it
    // was built with.
    std::unique_ptr<Form1> form_;

    // A loaded, shown window over a folder holding `names`.
    Form1 &open(const QStringList &names = {QStringLiteral("a.jpg"), QStringLiteral("b.gif")})
    {
        // The form is stored in `form_` before load() runs, so a callback fired by a message box
        // during loading can already look at it. load() comes before showCentred(), since a
        // warning about an empty folder has to appear while the window is still hidden.
        form_ = std::make_unique<Form1>(desktop_, gdiplus_, Form1Settings{makeFolder(dir_, names), kSite});
        form_->load();
        form_->showCentred();
        // Painting and mouse checks need a window that is really on screen. QVERIFY cannot be used
        // in a function that returns a value, so a failure here ends the whole test program
        // through qFatal.
        if (!QTest::qWaitForWindowExposed(form_.get()))
            qFatal("the window was never exposed");
        return *form_;
    }

    // Holds the labels and images alone. The list and the canvas are real child widgets, do not
    // appear here, and are checked through childAt() and children() instead.
    QStringList frontToBack() const
    {
        QStringList names;
        for (const forms::LightControl *control : form_->stackingOrder())
            names << control->name();
        return names;
    }

private slots:
    void init()
    {
        // A new recorder drops the messages, launches, `failLaunches` and `whileShowing` of the
        // row before, so counts such as "one message" start from zero.
        desktop_ = RecordingDesktop();
        QVERIFY(dir_.isValid());
    }
    void cleanup()
    {
        // The callback captures locals of the test function by reference, and those are gone by
        // the time cleanup() runs. It is dropped before anything else can call it.
        pictures_.slowName.clear();
        pictures_.whileInHand = nullptr;
        // The form goes before its folder is deleted.
        form_.reset();
        dir_.remove();
        // The directory object is ended and built again in the same storage, which gives the next
        // row an empty folder under a new path. Nothing may return or throw between these two
        // lines, because the member's own destructor still runs when the test object dies.
        dir_.~QTemporaryDir();
        new (&dir_) QTemporaryDir;
    }

    void controlGeometry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("pixels");
        QTest::newRow("確定圖形, the canvas") << QStringLiteral("確定圖形") << QRect(216, 40, 100, 100);
        QTest::newRow("圖形清單, the list") << QStringLiteral("圖形清單") << QRect(16, 40, 185, 342);
        // The frame starts one pixel above and left of the canvas and ends at 323, where the
        // canvas ends at 316 (215 + 108 against 216 + 100). That leaves a strip 7 pixels wide
        // showing on the right, and likewise one below.
        QTest::newRow("Image1, the shadow frame") << QStringLiteral("Image1") << QRect(215, 39, 108, 108);
        QTest::newRow("開啟官方, the link") << QStringLiteral("開啟官方") << QRect(240, 424, 80, 16);
        QTest::newRow("縮圖, the measuring image") << QStringLiteral("縮圖") << QRect(216, 152, 100, 100);
        // One pixel right of and below the link, with the same size, so one column and one row of
        // it stick out from under the link.
        QTest::newRow("官方2, the link's shadow") << QStringLiteral("官方2") << QRect(241, 425, 80, 16);
        QTest::newRow("確定縮小, the button") << QStringLiteral("確定縮小") << QRect(16, 396, 185, 41);
        // Exactly the button's rectangle: which of the two pictures is seen depends on their
        // stacking order and visibility, never on position.
        QTest::newRow("縮小亮圖, the pressed button") << QStringLiteral("縮小亮圖") << QRect(16, 396, 185, 41);
        // Reaches past the 342 by 452 window, by 3 pixels on the right (345) and 5 at the bottom
        // (176 + 281 = 457).
        QTest::newRow("Image2, the gradient") << QStringLiteral("Image2") << QRect(0, 176, 345, 281);
    }
    void controlGeometry()
    {
        QFETCH(QString, name);
        QFETCH(QRect, pixels);
        Form1 form(desktop_, gdiplus_, {"/nonexistent", kSite});
        // Stays a null rectangle when no control has the wanted name, so a renamed control fails
        // the comparison instead of being skipped. The two widgets are looked up by hand because
        // stackingOrder() does not hold them.
        QRect got;
        if (name == QStringLiteral("確定圖形"))
            got = form.controls().確定圖形.geometry();
        else if (name == QStringLiteral("圖形清單"))
            got = form.controls().圖形清單.geometry();
        for (const forms::LightControl *control : form.stackingOrder())
            if (control->name() == name)
                got = control->geometry();
        QCOMPARE(got, pixels);
    }

    // Position and height are exact, but the width may be anything from 155 to 179, since the
    // advance of the glyphs depends on the fonts installed.
    void countLabelSizesToItsCaption()
    {
        Form1 form(desktop_, gdiplus_, {"/nonexistent", kSite});
        QCOMPARE(form.controls().標籤.geometry().topLeft(), QPoint(16, 16));
        QCOMPARE(form.controls().標籤.geometry().height(), 15);
        // The width of "資料夾內的圖形 共 0 張" in the bold 15-pixel face.
        QVERIFY2(std::abs(form.controls().標籤.geometry().width() - 167) <= 12,
                 qPrintable(QString::number(form.controls().標籤.geometry().width())));
    }

    void windowIsFixedAndTitled()
    {
        Form1 &form = open();
        QCOMPARE(form.windowTitle(), QStringLiteral("Pelorin v1"));
        QCOMPARE(form.size(), QSize(342, 452));
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        QCOMPARE(form.minimumSize(), QSize(342, 452));
        QCOMPARE(form.maximumSize(), QSize(342, 452));
        const Qt::WindowFlags flags = form.windowFlags();
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!form.windowIcon().isNull());
        QVERIFY(form.windowIcon().availableSizes().contains(QSize(32, 32)));
        QVERIFY(form.windowIcon().availableSizes().contains(QSize(48, 48)));
        const QRect screen = form.screen()->availableGeometry();
        // Both centres are rounded to whole pixels, so the distance allowed below, 2 in all,
        // leaves room for one pixel on each axis.
        const QPoint offCentre = form.frameGeometry().center() - screen.center();
        QVERIFY2(offCentre.manhattanLength() <= 2,
                 qPrintable(QStringLiteral("%1, %2").arg(offCentre.x()).arg(offCentre.y())));
    }

    void controlsStartWithTheirCaptionsColoursFontsAndPictures()
    {
        Form1 form(desktop_, gdiplus_, {"/nonexistent", kSite});
        QCOMPARE(form.controls().圖形清單.count(), 0);
        QCOMPARE(form.controls().標籤.caption(), QStringLiteral("資料夾內的圖形 共 0 張"));
        QCOMPARE(form.controls().開啟官方.caption(), QStringLiteral("進入官方站"));
        QCOMPARE(form.controls().官方2.caption(), QStringLiteral("進入官方站"));
        QCOMPARE(form.controls().開啟官方.textColour(), Form1::kLinkRestColour);
        QCOMPARE(form.controls().官方2.textColour(), forms::Colour(0x00C0C0C0));
        QCOMPARE(form.controls().標籤.textColour(), forms::Colour(0x00FFFFFF));
        QVERIFY(form.controls().確定縮小.isVisible());
        QVERIFY(!form.controls().縮圖.isVisible());
        QVERIFY(form.controls().縮圖.picture().image.isNull());
        QVERIFY(form.controls().確定圖形.autoRedraw());
        // The drawing surface is the 100 by 100 canvas less a one-pixel border on each side: 100 -
        // 2 = 98. It is also the size of the bitmaps that a run writes.
        QCOMPARE(form.controls().確定圖形.persistentImage().size(), QSize(98, 98));
        QCOMPARE(form.controls().確定圖形.persistentImage().pixel(50, 50), form.palette().color(QPalette::Base).rgb());
        QCOMPARE(form.controls().Image1.picture().size, QSize(108, 108));
        QCOMPARE(form.controls().確定縮小.picture().size, QSize(185, 41));
        // The picture is a single column of pixels, stretched across the control's 345, so the
        // gradient changes only from top to bottom.
        QCOMPARE(form.controls().Image2.picture().size, QSize(1, 281));
        QCOMPARE(form.controls().開啟官方.font().pixelSize(), 16);
        QCOMPARE(form.controls().標籤.font().pixelSize(), 15);
        QCOMPARE(form.controls().標籤.font().weight(), QFont::Bold);
        QCOMPARE(form.controls().圖形清單.font().pixelSize(), 13);
    }

    void controlsStackFrontToBackAndTheListHasTheFocus()
    {
        open();
        QCOMPARE(frontToBack(),
                 (QStringList{"Image1", "開啟官方", "縮圖", "標籤", "官方2", "確定縮小", "縮小亮圖", "Image2"}));
        // The windowed controls lie above every label and image.
        const QWidgetList children = [this] {
            QWidgetList list;
            for (QObject *child : form_->children())
                if (auto *w = qobject_cast<QWidget *>(child); w && w->isWindow() == false)
                    list << w;
            return list;
        }();
        // The shadow frame covers this point too, yet the canvas is found, because a child widget
        // lies over whatever the window paints itself.
        QCOMPARE(form_->childAt(QPoint(216, 40)), &form_->controls().確定圖形);
        // The list is a scroll area, so the widget found inside it is normally its viewport and
        // not the list. Both answers are accepted.
        QVERIFY(form_->childAt(QPoint(20, 60)) == &form_->controls().圖形清單 ||
                form_->controls().圖形清單.isAncestorOf(form_->childAt(QPoint(20, 60))));
        // Of the two windowed controls the canvas lies in front (Qt stacks
        // later children above earlier ones).
        QVERIFY(children.contains(&form_->controls().圖形清單) && children.contains(&form_->controls().確定圖形));
        QVERIFY(children.indexOf(&form_->controls().確定圖形) > children.indexOf(&form_->controls().圖形清單));
    }

    void scanFillsListAndCaption()
    {
        QStringList names;
        for (int i = 0; i < 12; ++i)
            names << QStringLiteral("p%1.jpg").arg(i);
        open({QStringLiteral("one.gif")});
        // Kept as a plain number, because the form it comes from is destroyed a few lines further
        // down.
        const int widthWithOne = form_->controls().標籤.geometry().width();
        QCOMPARE(form_->controls().標籤.caption(), QStringLiteral("資料夾內的圖形 共 1 張"));
        // A second folder within one test needs the same teardown and setup that QTest does
        // between rows. Without it the first folder's one.gif would be counted again.
        cleanup();
        init();

        // The folder holds 14 files, of which the 12 named .jpg count. notes.txt is no picture,
        // and c.Bmp is passed over as well, so bitmaps do not count as input, whatever the case of
        // their extension.
        open(names << QStringLiteral("notes.txt") << QStringLiteral("c.Bmp"));
        QCOMPARE(form_->controls().圖形清單.count(), 12);
        QCOMPARE(form_->controls().標籤.caption(), QStringLiteral("資料夾內的圖形 共 12 張"));
        QCOMPARE(form_->controls().標籤.geometry().topLeft(), QPoint(16, 16));
        const int digit = QFontMetrics(form_->controls().標籤.font()).horizontalAdvance(QLatin1Char('1'));
        // Going from "1" to "12" lengthens the caption by one digit. The width of '1' stands for
        // that of '2', which holds in a face whose digits are all equally wide.
        QCOMPARE(form_->controls().標籤.geometry().width(), widthWithOne + digit);
        QVERIFY(form_->controls().圖形清單.selectedItems().isEmpty());
        QVERIFY(desktop_.messages.empty());
        QVERIFY(form_->controls().確定縮小.isVisible());
    }

    void withoutPicturesWarnsBeforeTheWindowShows()
    {
        // Both flags start at the value that fails, so the test cannot pass if the callback never
        // runs.
        bool windowVisibleDuringWarning = true;
        bool buttonHiddenBeforeWarning = false;
        // Called from inside load(), at the moment a real box would be on screen, which is the one
        // time the order of hiding, warning and showing can be seen.
        desktop_.whileShowing = [&](const RecordingDesktop::Message &) {
            windowVisibleDuringWarning = form_->isVisible();
            buttonHiddenBeforeWarning = !form_->controls().確定縮小.isVisible();
        };
        open({QStringLiteral("readme.txt"), QStringLiteral("c.Bmp")});
        QCOMPARE(desktop_.messages.size(), size_t(1));
        QCOMPARE(desktop_.messages[0].text,
                 QStringLiteral("程式所在資料夾內，找不到任何圖形檔案，無法進行圖形縮小動作"));
        QCOMPARE(desktop_.messages[0].title, QStringLiteral("找無檔案提示"));
        QCOMPARE(desktop_.messages[0].style, forms::MessageStyle::Exclamation);
        QVERIFY(!windowVisibleDuringWarning);
        QVERIFY(buttonHiddenBeforeWarning);
        QVERIFY(!form_->controls().確定縮小.isVisible());
        QCOMPARE(form_->controls().標籤.caption(), QStringLiteral("資料夾內的圖形 共 0 張"));

        // The pressed picture shows where the button was, and handles nothing.
        const QStringList before = frontToBack();
        // With the button hidden, the hit test falls through to the pressed picture lying in the
        // same rectangle.
        QCOMPARE(form_->controlAt(middleOf(form_->controls().縮小亮圖)), &form_->controls().縮小亮圖);
        QTest::mousePress(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().縮小亮圖));
        QTest::mouseRelease(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().縮小亮圖));
        QCOMPARE(frontToBack(), before);
    }

    void anErrorWhileLoadingEndsTheProgramBeforeTheWindow()
    {
        form_ = std::make_unique<Form1>(desktop_, gdiplus_, Form1Settings{"/nonexistent/pelorin", kSite});
        // The recorder throws where the real desktop would end the process, so control leaves
        // load() at that very point and the exit status can be read. Coming back from load()
        // normally is the failure.
        try {
            form_->load();
            QFAIL("the program did not end");
        } catch (const RecordingDesktop::ProgramEnded &end) {
            QCOMPARE(end.status, 1);
        }
        QCOMPARE(desktop_.messages.size(), size_t(1));
        QCOMPARE(desktop_.messages[0].style, forms::MessageStyle::Critical);
        QCOMPARE(desktop_.messages[0].title, QStringLiteral("Pelorin v1"));
        QVERIFY(desktop_.messages[0].text.contains(QStringLiteral("/nonexistent/pelorin")));
        QVERIFY(!form_->isVisible());
    }

    void shrinkButtonShowsItsPressedLookUntilRelease_data()
    {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<QPoint>("releaseAt");
        QTest::newRow("left, released on it") << Qt::LeftButton << QPoint(100, 410);
        QTest::newRow("right, released on it") << Qt::RightButton << QPoint(100, 410);
        QTest::newRow("middle, released on it") << Qt::MiddleButton << QPoint(100, 410);
        // Inside the link, which covers 240 to 319 across and 424 to 439 down.
        QTest::newRow("left, dragged onto the link") << Qt::LeftButton << QPoint(260, 430);
        QTest::newRow("left, dragged out of the window") << Qt::LeftButton << QPoint(-40, 600);
    }
    void shrinkButtonShowsItsPressedLookUntilRelease()
    {
        QFETCH(Qt::MouseButton, button);
        QFETCH(QPoint, releaseAt);
        open();
        // Taken before the press, and used for the press alone. The release goes to the row's own
        // point, which is why a drag that ends elsewhere can be tested.
        const QPoint onButton = middleOf(form_->controls().確定縮小);
        QTest::mousePress(form_.get(), button, {}, onButton);
        QCOMPARE(frontToBack().first(), QStringLiteral("縮小亮圖"));
        QTest::mouseMove(form_.get(), releaseAt);
        // Held on the button, a move over the link does not colour it.
        QCOMPARE(form_->controls().開啟官方.textColour(), Form1::kLinkRestColour);
        QCOMPARE(frontToBack().first(), QStringLiteral("縮小亮圖"));
        QTest::mouseRelease(form_.get(), button, {}, releaseAt);
        // The release raises the button over every other light control, so the order is not quite
        // the one at start-up, where Image1 was in front.
        QCOMPARE(frontToBack().first(), QStringLiteral("確定縮小"));
        QVERIFY(frontToBack().indexOf(QStringLiteral("確定縮小")) < frontToBack().indexOf(QStringLiteral("縮小亮圖")));
    }

    void linkColourFollowsThePointer()
    {
        open();
        const QRect link = form_->controls().開啟官方.geometry();
        auto colour = [this] { return form_->controls().開啟官方.textColour(); };

        QTest::mouseMove(form_.get(), link.center());
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        // The one-pixel strip right of and below the link belongs to its
        // shadow, which handles nothing.
        QTest::mouseMove(form_.get(), QPoint(link.right() + 1, link.center().y()));
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        // The link's last row is 439 (424 + 16 - 1). Row 440 belongs to the shadow, which spans
        // 425 to 440 and lies in front of the gradient. If the gradient got this move, the rest
        // colour would come back.
        QTest::mouseMove(form_.get(), QPoint(link.center().x(), link.bottom() + 1));
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        // The list, the canvas and the shadow frame keep their moves.
        QTest::mouseMove(&form_->controls().圖形清單, QPoint(50, 50));
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        QTest::mouseMove(&form_->controls().確定圖形, QPoint(50, 50));
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        // The canvas ends at column 315 and the frame at 322, so column 320 hits the frame itself.
        QTest::mouseMove(form_.get(), QPoint(320, 100)); // the shadow of Image1
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        // The button leaves the colour alone too, so a pointer that goes from the link straight to
        // the button keeps the link in its hover colour.
        QTest::mouseMove(form_.get(), middleOf(form_->controls().確定縮小));
        QCOMPARE(colour(), Form1::kLinkHoverColour);

        // The gradient and the bare window bring the rest colour back.
        QTest::mouseMove(form_.get(), QPoint(300, 300));
        QCOMPARE(colour(), Form1::kLinkRestColour);
        QTest::mouseMove(form_.get(), link.center());
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        // Above row 176, where the gradient begins, and right of the caption label, so no control
        // is under the pointer and the window itself gets the move.
        QTest::mouseMove(form_.get(), QPoint(330, 10));
        QCOMPARE(colour(), Form1::kLinkRestColour);
    }

    void aDragFromTheListOrCanvasKeepsItsMoves_data()
    {
        QTest::addColumn<QString>("from");
        QTest::newRow("canvas") << QStringLiteral("確定圖形");
        QTest::newRow("list") << QStringLiteral("圖形清單");
    }
    void aDragFromTheListOrCanvasKeepsItsMoves()
    {
        QFETCH(QString, from);
        open();
        // Mouse events of a list widget arrive at its viewport, so that is where they must be
        // sent.
        QWidget *source = from == QStringLiteral("確定圖形") ? static_cast<QWidget *>(&form_->controls().確定圖形)
                                                             : form_->controls().圖形清單.viewport();
        // The link's place in the coordinates of the source widget, which lies outside that
        // widget. A widget keeps receiving moves there while a button is held, and the test
        // imitates this by sending them to the source.
        const QPoint link = source->mapFrom(form_.get(), middleOf(form_->controls().開啟官方));
        QTest::mousePress(source, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseMove(source, link);
        QCOMPARE(form_->controls().開啟官方.textColour(), Form1::kLinkRestColour);
        QTest::mouseRelease(source, Qt::LeftButton, {}, link);
        QVERIFY(desktop_.launches.empty());
        // Image1 still in front shows that the shrink button was never pressed, as a press would
        // have raised the pressed picture.
        QCOMPARE(frontToBack().first(), QStringLiteral("Image1"));
    }

    void clickingTheLinkOpensTheSite()
    {
        open();
        const QPoint link = middleOf(form_->controls().開啟官方);
        QTest::mouseClick(form_.get(), Qt::LeftButton, {}, link);
        QTest::mouseClick(form_.get(), Qt::LeftButton, {}, link);
        QCOMPARE(desktop_.launches.size(), size_t(2));
        QCOMPARE(desktop_.launches[0].address, kSite);
        QCOMPARE(desktop_.launches[1].address, kSite);
        QVERIFY(desktop_.messages.empty());

        // A click on the shadow strip is no click on the link.
        QTest::mouseClick(form_.get(), Qt::LeftButton, {},
                          QPoint(form_->controls().開啟官方.geometry().right() + 1, link.y()));
        QCOMPARE(desktop_.launches.size(), size_t(2));
    }

    void aBrowserThatCannotStartIsReportedAndTheProgramGoesOn()
    {
        open();
        // Set after open(), because init() has just replaced the recorder with a fresh one.
        desktop_.failLaunches = true;
        QTest::mouseClick(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().開啟官方));
        QCOMPARE(desktop_.messages.size(), size_t(1));
        QCOMPARE(desktop_.messages[0].style, forms::MessageStyle::Exclamation);
        QCOMPARE(desktop_.messages[0].title, QStringLiteral("瀏覽器錯誤提示"));
        QVERIFY(desktop_.messages[0].text.contains(kSite));
        QVERIFY(form_->isVisible());
    }

    void keysMoveTheFocusAndStartNothing()
    {
        open();
        form_->activateWindow();
        // Without an active window QApplication::focusWidget() is null, and the key events below
        // would have no target.
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
        QCOMPARE(QApplication::focusWidget(), &form_->controls().圖形清單);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), &form_->controls().確定圖形);
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
            QTest::keyClick(QApplication::focusWidget(), key);
        // The second Tab returns to the list, so the list and the canvas are the only stops; the
        // link and the button cannot be reached by keyboard.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), &form_->controls().圖形清單);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(desktop_.launches.empty());
        QVERIFY(desktop_.messages.empty());
        QCOMPARE(frontToBack().first(), QStringLiteral("Image1"));
    }

    void eachPartIsDrawnInItsColour_data()
    {
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<QRgb>("colour");
        QTest::newRow("window background") << QPoint(330, 10) << rgb(142, 171, 255);
        QTest::newRow("list background") << QPoint(150, 300) << rgb(255, 198, 107);
        QTest::newRow("canvas inside its border") << QPoint(266, 90) << rgb(255, 255, 255);
        QTest::newRow("canvas border") << QPoint(216, 90) << rgb(0, 0, 0);
        // Column 316 is the first one past the canvas, where the shadow frame shows.
        QTest::newRow("shadow beside the canvas") << QPoint(316, 90) << rgb(104, 125, 187);
        QTest::newRow("shadow below the canvas") << QPoint(266, 140) << rgb(104, 125, 187);
        QTest::newRow("button body") << QPoint(20, 416) << rgb(40, 204, 210);
        QTest::newRow("gradient at the bottom") << QPoint(5, 450) << rgb(93, 139, 198);
        QTest::newRow("gradient beside the link") << QPoint(330, 300) << rgb(118, 155, 226);
    }
    void eachPartIsDrawnInItsColour()
    {
        QFETCH(QPoint, at);
        QFETCH(QRgb, colour);
        open();
        const QImage shot = form_->grab().toImage();
        // `at` counts window pixels and pixel() counts image pixels. The two agree at a scale of
        // 1, which the positions in the table assume.
        const QRgb got = shot.pixel(at);
        QVERIFY2(
            colours::near(got, colour, 24, colours::Alpha::Ignored),
            qPrintable(describe(got) + QStringLiteral(" where ") + describe(colour) + QStringLiteral(" was wanted")));
    }

    // While one picture of a run takes long, the window is served as a
    // long decode serves it: timers and paints come, input does not, and
    // a close ends the run after that picture and then the window.
    void aLongRunKeepsTheWindowAlive_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("a timer fires") << QStringLiteral("timer");
        QTest::newRow("the window repaints") << QStringLiteral("paint");
        QTest::newRow("a click on the shrink button is refused") << QStringLiteral("click");
        QTest::newRow("a key to the list is refused") << QStringLiteral("key");
        QTest::newRow("a close ends the run, then the window") << QStringLiteral("close");
    }
    void aLongRunKeepsTheWindowAlive()
    {
        QFETCH(QString, meanwhile);
        const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg"),
                                QStringLiteral("d.jpg")};
        open(names);
        // Real pictures replace the empty files only after open(), which is enough because the
        // scan went by name. All four files get the same bytes, so an untouched one can be
        // recognised later by comparing its contents.
        const QByteArray picture = fixtures::jpeg(fixtures::flat(QSize(40, 30), Qt::red));
        for (const QString &name : names)
            putFile(dir_.filePath(name), picture);
        // A known starting row: had the Down key been accepted during the run, the current row
        // would be 1 at the end.
        form_->controls().圖形清單.setCurrentRow(0);

        bool started = false;
        bool done = false;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, [&] { done = true; });
        // A local that dies before the form does. Qt drops an event filter when the filter object
        // is destroyed, so the form is not left with a dangling one.
        PaintCounter counter;
        form_->installEventFilter(&counter);
        // The list is in the folder's order, which the file system chooses.
        QStringList listed;
        for (int i = 0; i < form_->controls().圖形清單.count(); ++i)
            listed << form_->controls().圖形清單.item(i)->text();
        // The second entry, so that one picture is finished before the wait and two are still to
        // come. Only then can the close row tell "finish this one" from "stop at once" and from
        // "do them all".
        pictures_.slowName = listed[1];
        // The first call starts the row's action, and every call reports whether its effect has
        // been seen. It runs inside the shrink run, beneath the mouse click further down.
        pictures_.whileInHand = [&] {
            if (!started) {
                started = true;
                if (meanwhile == QLatin1String("timer")) {
                    timer.start(1);
                } else if (meanwhile == QLatin1String("paint")) {
                    // Paints from before this moment, such as those of the button press, must not
                    // count.
                    counter.paints = 0;
                    form_->update();
                } else if (meanwhile == QLatin1String("click")) {
                    // Sent while the first run is still under way. If it were accepted, a second
                    // run would start and the single completion message checked at the end would
                    // not be the only one.
                    QTest::mouseClick(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().確定縮小));
                    done = true;
                } else if (meanwhile == QLatin1String("key")) {
                    QTest::keyClick(&form_->controls().圖形清單, Qt::Key_Down);
                    done = true;
                } else {
                    // Put off to the event loop, so the close arrives while the window is being
                    // served and not from within this callback. `done` is set only afterwards, so
                    // the picture stays in hand until the close has been delivered.
                    QTimer::singleShot(0, form_.get(), [&] {
                        form_->windowHandle()->close();
                        done = true;
                    });
                }
            }
            return done || (meanwhile == QLatin1String("paint") && counter.paints > 0);
        };
        // The run happens inside the release event, so this call comes back only when the run has
        // ended, with every nested event already handled.
        QTest::mouseClick(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().確定縮小));
        QVERIFY(started);

        const auto isBitmap = [&](const QString &name) {
            // An unreadable or missing file gives a null image of size 0 by 0, so this one
            // comparison covers existence, format and size.
            return QImage(dir_.filePath(name), "BMP").size() == QSize(98, 98);
        };
        if (meanwhile == QLatin1String("close")) {
            // The picture in hand was finished, nothing after it begun,
            // and no box came.
            const QString files = QDir(dir_.path()).entryList(QDir::Files).join(u' ');
            for (int i = 0; i < 4; ++i) {
                // Dropping three letters keeps the dot: "a.jpg" becomes "a." and then "a.bmp".
                const QString output = listed[i].chopped(3) + QStringLiteral("bmp");
                // Entries 0 and 1 must have been replaced by their bitmaps, with the originals
                // gone. Entries 2 and 3 must still hold their first bytes and have no bitmap
                // beside them.
                if (i < 2) {
                    QVERIFY2(isBitmap(output) && !QFile::exists(dir_.filePath(listed[i])), qPrintable(files));
                } else {
                    QVERIFY2(fileContents(dir_.filePath(listed[i])) == picture, qPrintable(files));
                    QVERIFY2(!QFile::exists(dir_.filePath(output)), qPrintable(files));
                }
            }
            QVERIFY(desktop_.messages.empty());
            QVERIFY(!form_->isVisible());
            return;
        }
        QVERIFY2(meanwhile != QLatin1String("paint") || counter.paints > 0, "the window was not repainted");
        QVERIFY2(meanwhile != QLatin1String("timer") || done, "the timer never fired");
        // One run, to its end, and the list as it was.
        QCOMPARE(desktop_.messages.size(), size_t(1));
        QCOMPARE(desktop_.messages[0].title, QStringLiteral("完成提示"));
        for (const QString &name : names)
            QVERIFY2(isBitmap(name.chopped(3) + QStringLiteral("bmp")), qPrintable(name));
        QCOMPARE(form_->controls().圖形清單.currentRow(), 0);
        QCOMPARE(form_->controls().圖形清單.count(), 4);
        QVERIFY(form_->isVisible());
    }

    // The real boxes: owned by the window once it shows and modal to it,
    // alone and modal to the program before; one button, 確定.
    void messageBoxesBelongToTheWindow_data()
    {
        QTest::addColumn<bool>("windowShown");
        QTest::newRow("over the shown window") << true;
        QTest::newRow("before the window shows") << false;
    }
    void messageBoxesBelongToTheWindow()
    {
        QFETCH(bool, windowShown);
        // load() is not called, so the form's own warning about an empty folder does not come
        // between.
        auto form = std::make_unique<Form1>(desktop_, gdiplus_, Form1Settings{makeFolder(dir_, {}), kSite});
        if (windowShown) {
            form->showCentred();
            QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        }
        forms::QtDesktop desktop;
        desktop.setMessageOwner(form.get());
        // A marker that is never dereferenced. It differs from both expected answers, null among
        // them, so a parent that was never read cannot pass for "no parent".
        QWidget *parent = reinterpret_cast<QWidget *>(1);
        Qt::WindowModality modality = Qt::NonModal;
        QStringList buttons;
        bool seen = false;
        // Queued before the box opens, because showMessage() blocks until it is answered. The
        // timer fires in the box's own event loop, reads what it needs and presses the default
        // button, which lets showMessage() return.
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            seen = true;
            parent = box->parentWidget();
            modality = box->windowModality();
            for (QAbstractButton *button : box->buttons())
                buttons << button->text();
            box->defaultButton()->click();
        });
        desktop.showMessage(QStringLiteral("完成資料夾內，所有圖形縮小"), forms::MessageStyle::Information,
                            QStringLiteral("完成提示"));
        QVERIFY(seen);
        QCOMPARE(parent, windowShown ? static_cast<QWidget *>(form.get()) : nullptr);
        QCOMPARE(modality, windowShown ? Qt::WindowModal : Qt::ApplicationModal);
        QCOMPARE(buttons, QStringList{QStringLiteral("確定")});
    }

    // The canvas's border is as thick on every side, at any scale (run at
    // 1.5 and 2 too, by QT_SCALE_FACTOR): a whole number of device pixels.
    void canvasBorderIsEvenOnEverySide()
    {
        open();
        forms::PictureBox &canvas = form_->controls().確定圖形;
        // The grabbed image is in device pixels, so at a scale of 2 it is twice as wide and high
        // as the widget.
        const QImage image = canvas.grab().toImage();
        const qreal scale = canvas.devicePixelRatioF();
        // The scale asked for is the one drawn at (the rows at 1.5 and 2
        // must not pass at 1).
        if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
            QCOMPARE(scale, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
        const QRgb line = forms::resolveColour(forms::kSystemWindowText, canvas.palette()).rgb();
        const int midX = image.width() / 2, midY = image.height() / 2;
        // Walks inward from an edge and counts pixels until the colour is no longer that of the
        // border. It starts at the middle of a side, clear of the corners, where two sides meet.
        const auto thickness = [&](QPoint from, QPoint step) {
            int n = 0;
            for (QPoint p = from; image.rect().contains(p) && image.pixel(p) == line; p += step)
                ++n;
            return n;
        };
        const int top = thickness({midX, 0}, {0, 1});
        const int bottom = thickness({midX, image.height() - 1}, {0, -1});
        const int left = thickness({0, midY}, {1, 0});
        const int right = thickness({image.width() - 1, midY}, {-1, 0});
        const QString sides = QStringLiteral("scale %1: top %2, bottom %3, left %4, right %5")
                                  .arg(scale)
                                  .arg(top)
                                  .arg(bottom)
                                  .arg(left)
                                  .arg(right);
        QVERIFY2(top == bottom && top == left && top == right, qPrintable(sides));
        // The scale is rounded down but never below one pixel: 1 gives 1, 1.5 gives 1 and 2 gives
        // 2.
        QVERIFY2(top == qMax(1, qFloor(scale)), qPrintable(sides));
        // What the run saves stays the canvas's inner size at 96 dpi.
        QCOMPARE(canvas.persistentImage().size(), QSize(98, 98));
    }

    // The list's sunken edge, drawn into a picture of the list at each
    // density: each of its two lines the same whole number of device
    // pixels on every side, the outer one dark above and left and light
    // below and right, the inner one darkest above and left, then the
    // list's own background.
    void listHasASunkenEdge_data()
    {
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<int>("outer");
        QTest::addColumn<int>("inner");
        QTest::newRow("96 dpi") << qreal(1) << 1 << 1;
        // The two lines together fill twice the scale: 1 + 2 = 3 device pixels for 2 × 1.5. The
        // odd pixel goes to the inner line.
        QTest::newRow("144 dpi (1.5)") << qreal(1.5) << 1 << 2;
        QTest::newRow("192 dpi (2)") << qreal(2) << 2 << 2;
    }
    void listHasASunkenEdge()
    {
        QFETCH(qreal, scale);
        QFETCH(int, outer);
        QFETCH(int, inner);
        open();
        QWidget &list = form_->controls().圖形清單;
        // Rounded to whole pixels: at 1.5 the list's width of 185 gives 277.5 and so 278, and its
        // height of 342 gives 513.
        QImage image(QSize(int(std::lround(list.width() * scale)), int(std::lround(list.height() * scale))),
                     QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        // A new QImage holds undefined pixels. The fill makes any spot that render() leaves
        // unpainted stand out as magenta.
        image.fill(Qt::magenta);
        list.render(&image);
        const QPalette &colours = list.palette();
        const QRgb dark = colours.dark().color().rgb(), light = colours.light().color().rgb();
        const QRgb shadow = colours.shadow().color().rgb(), midlight = colours.midlight().color().rgb();
        // A palette whose light and dark shades were alike would make the edge checks below
        // meaningless, so it is ruled out first.
        QVERIFY(qGray(dark) < qGray(light) && qGray(shadow) < qGray(midlight));
        const int w = image.width(), h = image.height(), midX = w / 2, midY = h / 3;
        const auto expect = [&](QPoint at, QRgb wanted, const char *where) {
            // The alpha byte is set on both sides, so colours alone are compared.
            const QRgb got = image.pixel(at) | 0xFF000000;
            if (got != (wanted | 0xFF000000))
                QFAIL(qPrintable(QStringLiteral("%1 at %2, %3: ").arg(QLatin1String(where)).arg(at.x()).arg(at.y()) +
                                 describe(got) + QStringLiteral(" where ") + describe(wanted) +
                                 QStringLiteral(" was wanted")));
        };
        // `d` is the distance from the edge in device pixels. At 1.5, with outer 1 and inner 2, d
        // = 0 is the outer line and d = 1 and 2 are the inner one.
        for (int d = 0; d < outer + inner; ++d) {
            const bool isOuter = d < outer;
            expect({d, midY}, isOuter ? dark : shadow, "left");
            expect({midX, d}, isOuter ? dark : shadow, "top");
            expect({w - 1 - d, midY}, isOuter ? light : midlight, "right");
            expect({midX, h - 1 - d}, isOuter ? light : midlight, "bottom");
            // QFAIL inside the lambda leaves only the lambda. This check stops the test itself, so
            // one wrong line is not reported again for every further pixel.
            if (QTest::currentTestFailed())
                return;
        }
        const QRgb background = rgb(255, 198, 107);
        expect({outer + inner, midY}, background, "inside the left edge");
        expect({midX, h - 1 - outer - inner}, background, "inside the bottom edge"); // below the items
        // The lower and right lines take the corners they share with the others.
        expect({w - 1, 0}, light, "top right corner");
        // Both corners belong to a dark line and a light one, and light must win. This pins down
        // the order in which the lines are drawn.
        expect({0, h - 1}, light, "bottom left corner");
    }

    void pressedLookIsBrighter()
    {
        open();
        // Inside the button near its left end, the same point that the colour table uses for the
        // button's body.
        const QPoint probe(20, 416);
        const QRgb normal = form_->grab().toImage().pixel(probe);
        QTest::mousePress(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().確定縮小));
        const QRgb pressed = form_->grab().toImage().pixel(probe);
        QTest::mouseRelease(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().確定縮小));
        // The pressed picture is told apart by direction, more green and less red, and not by
        // fixed values. The last check is exact, since the release must bring back the very same
        // picture.
        QVERIFY2(qGreen(pressed) > qGreen(normal) && qRed(pressed) < qRed(normal),
                 qPrintable(describe(normal) + QStringLiteral(" then ") + describe(pressed)));
        QCOMPARE(form_->grab().toImage().pixel(probe), normal);
    }
};

// Supplies main() with a QApplication and runs the private slots as tests, pairing each with the
// slot of the same name ending in _data for its rows.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
