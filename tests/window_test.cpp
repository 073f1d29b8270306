// The window on Qt's offscreen platform: its layout, its start-up, the
// way mouse events are routed among its controls, and how it looks.

#include "app/form1.h"
#include "support/colours.h"
#include "support/direct_picture_source.h"
#include "support/files.h"
#include "support/recording_desktop.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString kSite = QStringLiteral("https://www.example.com/pelorin/");

platform::NativeName makeFolder(const QTemporaryDir &dir, const QStringList &names)
{
    for (const QString &name : names)
        putFile(dir.filePath(name), {});
    return platform::nativePath(dir.path());
}

// Where a point of a light control lies, for sending the mouse there.
QPoint middleOf(const platform::LightControl &control)
{
    return control.geometry().center();
}

QRgb rgb(int r, int g, int b)
{
    return qRgb(r, g, b);
}

QString describe(QRgb colour)
{
    return QStringLiteral("(%1, %2, %3)").arg(qRed(colour)).arg(qGreen(colour)).arg(qBlue(colour));
}

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    RecordingDesktop desktop_;
    fixtures::DirectPictureSource pictures_;
    platform::GdiPlus gdiplus_{pictures_};
    std::unique_ptr<Form1> form_;

    // A loaded, shown window over a folder holding `names`.
    Form1 &open(const QStringList &names = {QStringLiteral("a.jpg"), QStringLiteral("b.gif")})
    {
        form_ = std::make_unique<Form1>(desktop_, gdiplus_, Form1Settings{makeFolder(dir_, names), kSite});
        form_->load();
        form_->showCentred();
        if (!QTest::qWaitForWindowExposed(form_.get()))
            qFatal("the window was never exposed");
        return *form_;
    }

    QStringList frontToBack() const
    {
        QStringList names;
        for (const platform::LightControl *control : form_->stackingOrder())
            names << control->name();
        return names;
    }

private slots:
    void init()
    {
        desktop_ = RecordingDesktop();
        QVERIFY(dir_.isValid());
    }
    void cleanup()
    {
        form_.reset();
        dir_.remove();
        dir_.~QTemporaryDir();
        new (&dir_) QTemporaryDir;
    }

    void controlGeometry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("pixels");
        QTest::newRow("確定圖形, the canvas") << QStringLiteral("確定圖形") << QRect(216, 40, 100, 100);
        QTest::newRow("圖形清單, the list") << QStringLiteral("圖形清單") << QRect(16, 40, 185, 342);
        QTest::newRow("Image1, the shadow frame") << QStringLiteral("Image1") << QRect(215, 39, 108, 108);
        QTest::newRow("開啟官方, the link") << QStringLiteral("開啟官方") << QRect(240, 424, 80, 16);
        QTest::newRow("縮圖, the measuring image") << QStringLiteral("縮圖") << QRect(216, 152, 100, 100);
        QTest::newRow("官方2, the link's shadow") << QStringLiteral("官方2") << QRect(241, 425, 80, 16);
        QTest::newRow("確定縮小, the button") << QStringLiteral("確定縮小") << QRect(16, 396, 185, 41);
        QTest::newRow("縮小亮圖, the pressed button") << QStringLiteral("縮小亮圖") << QRect(16, 396, 185, 41);
        QTest::newRow("Image2, the gradient") << QStringLiteral("Image2") << QRect(0, 176, 345, 281);
    }
    void controlGeometry()
    {
        QFETCH(QString, name);
        QFETCH(QRect, pixels);
        Form1 form(desktop_, gdiplus_, {"/nonexistent", kSite});
        QRect got;
        if (name == QStringLiteral("確定圖形"))
            got = form.controls().確定圖形.geometry();
        else if (name == QStringLiteral("圖形清單"))
            got = form.controls().圖形清單.geometry();
        for (const platform::LightControl *control : form.stackingOrder())
            if (control->name() == name)
                got = control->geometry();
        QCOMPARE(got, pixels);
    }

    void countLabelSizesToItsCaption()
    {
        Form1 form(desktop_, gdiplus_, {"/nonexistent", kSite});
        QCOMPARE(form.controls().標籤.geometry().topLeft(), QPoint(16, 16));
        QCOMPARE(form.controls().標籤.geometry().height(), 15);
        // The width of "資料夾內的圖形 共 0 張" in the bold 15-pixel face.
        QVERIFY2(std::abs(form.controls().標籤.geometry().width() - 167) <= 12, qPrintable(QString::number(form.controls().標籤.geometry().width())));
    }

    void windowIsFixedAndTitled()
    {
        Form1 &form = open();
        QCOMPARE(form.windowTitle(), QStringLiteral("Pelorin v1"));
        QCOMPARE(form.size(), QSize(342, 452));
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
        const QPoint offCentre = form.frameGeometry().center() - screen.center();
        QVERIFY2(offCentre.manhattanLength() <= 2, qPrintable(QStringLiteral("%1, %2").arg(offCentre.x()).arg(offCentre.y())));
    }

    void controlsStartWithTheirCaptionsColoursFontsAndPictures()
    {
        Form1 form(desktop_, gdiplus_, {"/nonexistent", kSite});
        QCOMPARE(form.controls().圖形清單.count(), 0);
        QCOMPARE(form.controls().標籤.caption(), QStringLiteral("資料夾內的圖形 共 0 張"));
        QCOMPARE(form.controls().開啟官方.caption(), QStringLiteral("進入官方站"));
        QCOMPARE(form.controls().官方2.caption(), QStringLiteral("進入官方站"));
        QCOMPARE(form.controls().開啟官方.textColour(), Form1::kLinkRestColour);
        QCOMPARE(form.controls().官方2.textColour(), platform::Colour(0x00C0C0C0));
        QCOMPARE(form.controls().標籤.textColour(), platform::Colour(0x00FFFFFF));
        QVERIFY(form.controls().確定縮小.isVisible());
        QVERIFY(!form.controls().縮圖.isVisible());
        QVERIFY(form.controls().縮圖.picture().image.isNull());
        QVERIFY(form.controls().確定圖形.autoRedraw());
        QCOMPARE(form.controls().確定圖形.persistentImage().size(), QSize(98, 98));
        QCOMPARE(form.controls().確定圖形.persistentImage().pixel(50, 50), form.palette().color(QPalette::Base).rgb());
        QCOMPARE(form.controls().Image1.picture().size, QSize(108, 108));
        QCOMPARE(form.controls().確定縮小.picture().size, QSize(185, 41));
        QCOMPARE(form.controls().Image2.picture().size, QSize(1, 281));
        QCOMPARE(form.controls().開啟官方.font().pixelSize(), 16);
        QCOMPARE(form.controls().標籤.font().pixelSize(), 15);
        QCOMPARE(form.controls().標籤.font().weight(), QFont::Bold);
        QCOMPARE(form.controls().圖形清單.font().pixelSize(), 13);
    }

    void controlsStackFrontToBackAndTheListHasTheFocus()
    {
        open();
        QCOMPARE(frontToBack(), (QStringList{"Image1", "開啟官方", "縮圖", "標籤", "官方2", "確定縮小", "縮小亮圖", "Image2"}));
        // The windowed controls lie above every label and image.
        const QWidgetList children = [this] {
            QWidgetList list;
            for (QObject *child : form_->children())
                if (auto *w = qobject_cast<QWidget *>(child); w && w->isWindow() == false)
                    list << w;
            return list;
        }();
        QCOMPARE(form_->childAt(QPoint(216, 40)), &form_->controls().確定圖形);
        QVERIFY(form_->childAt(QPoint(20, 60)) == &form_->controls().圖形清單 || form_->controls().圖形清單.isAncestorOf(form_->childAt(QPoint(20, 60))));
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
        const int widthWithOne = form_->controls().標籤.geometry().width();
        QCOMPARE(form_->controls().標籤.caption(), QStringLiteral("資料夾內的圖形 共 1 張"));
        cleanup();
        init();

        open(names << QStringLiteral("notes.txt") << QStringLiteral("c.Bmp"));
        QCOMPARE(form_->controls().圖形清單.count(), 12);
        QCOMPARE(form_->controls().標籤.caption(), QStringLiteral("資料夾內的圖形 共 12 張"));
        QCOMPARE(form_->controls().標籤.geometry().topLeft(), QPoint(16, 16));
        const int digit = QFontMetrics(form_->controls().標籤.font()).horizontalAdvance(QLatin1Char('1'));
        QCOMPARE(form_->controls().標籤.geometry().width(), widthWithOne + digit);
        QVERIFY(form_->controls().圖形清單.selectedItems().isEmpty());
        QVERIFY(desktop_.messages.empty());
        QVERIFY(form_->controls().確定縮小.isVisible());
    }

    void withoutPicturesWarnsBeforeTheWindowShows()
    {
        bool windowVisibleDuringWarning = true;
        bool buttonHiddenBeforeWarning = false;
        desktop_.whileShowing = [&](const RecordingDesktop::Message &) {
            windowVisibleDuringWarning = form_->isVisible();
            buttonHiddenBeforeWarning = !form_->controls().確定縮小.isVisible();
        };
        open({QStringLiteral("readme.txt"), QStringLiteral("c.Bmp")});
        QCOMPARE(desktop_.messages.size(), size_t(1));
        QCOMPARE(desktop_.messages[0].text, QStringLiteral("程式所在資料夾內，找不到任何圖形檔案，無法進行圖形縮小動作"));
        QCOMPARE(desktop_.messages[0].title, QStringLiteral("找無檔案提示"));
        QCOMPARE(desktop_.messages[0].style, platform::MessageStyle::Exclamation);
        QVERIFY(!windowVisibleDuringWarning);
        QVERIFY(buttonHiddenBeforeWarning);
        QVERIFY(!form_->controls().確定縮小.isVisible());
        QCOMPARE(form_->controls().標籤.caption(), QStringLiteral("資料夾內的圖形 共 0 張"));

        // The pressed picture shows where the button was, and handles nothing.
        const QStringList before = frontToBack();
        QCOMPARE(form_->controlAt(middleOf(form_->controls().縮小亮圖)), &form_->controls().縮小亮圖);
        QTest::mousePress(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().縮小亮圖));
        QTest::mouseRelease(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().縮小亮圖));
        QCOMPARE(frontToBack(), before);
    }

    void anErrorWhileLoadingEndsTheProgramBeforeTheWindow()
    {
        form_ = std::make_unique<Form1>(desktop_, gdiplus_, Form1Settings{"/nonexistent/pelorin", kSite});
        try {
            form_->load();
            QFAIL("the program did not end");
        } catch (const RecordingDesktop::ProgramEnded &end) {
            QCOMPARE(end.status, 1);
        }
        QCOMPARE(desktop_.messages.size(), size_t(1));
        QCOMPARE(desktop_.messages[0].style, platform::MessageStyle::Critical);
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
        QTest::newRow("left, dragged onto the link") << Qt::LeftButton << QPoint(260, 430);
        QTest::newRow("left, dragged out of the window") << Qt::LeftButton << QPoint(-40, 600);
    }
    void shrinkButtonShowsItsPressedLookUntilRelease()
    {
        QFETCH(Qt::MouseButton, button);
        QFETCH(QPoint, releaseAt);
        open();
        const QPoint onButton = middleOf(form_->controls().確定縮小);
        QTest::mousePress(form_.get(), button, {}, onButton);
        QCOMPARE(frontToBack().first(), QStringLiteral("縮小亮圖"));
        QTest::mouseMove(form_.get(), releaseAt);
        // Held on the button, a move over the link does not colour it.
        QCOMPARE(form_->controls().開啟官方.textColour(), Form1::kLinkRestColour);
        QCOMPARE(frontToBack().first(), QStringLiteral("縮小亮圖"));
        QTest::mouseRelease(form_.get(), button, {}, releaseAt);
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
        QTest::mouseMove(form_.get(), QPoint(link.center().x(), link.bottom() + 1));
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        // The list, the canvas and the shadow frame keep their moves.
        QTest::mouseMove(&form_->controls().圖形清單, QPoint(50, 50));
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        QTest::mouseMove(&form_->controls().確定圖形, QPoint(50, 50));
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        QTest::mouseMove(form_.get(), QPoint(320, 100)); // the shadow of Image1
        QCOMPARE(colour(), Form1::kLinkHoverColour);
        QTest::mouseMove(form_.get(), middleOf(form_->controls().確定縮小));
        QCOMPARE(colour(), Form1::kLinkHoverColour);

        // The gradient and the bare window bring the rest colour back.
        QTest::mouseMove(form_.get(), QPoint(300, 300));
        QCOMPARE(colour(), Form1::kLinkRestColour);
        QTest::mouseMove(form_.get(), link.center());
        QCOMPARE(colour(), Form1::kLinkHoverColour);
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
        QWidget *source = from == QStringLiteral("確定圖形") ? static_cast<QWidget *>(&form_->controls().確定圖形)
                                                            : form_->controls().圖形清單.viewport();
        const QPoint link = source->mapFrom(form_.get(), middleOf(form_->controls().開啟官方));
        QTest::mousePress(source, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseMove(source, link);
        QCOMPARE(form_->controls().開啟官方.textColour(), Form1::kLinkRestColour);
        QTest::mouseRelease(source, Qt::LeftButton, {}, link);
        QVERIFY(desktop_.launches.empty());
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
        QTest::mouseClick(form_.get(), Qt::LeftButton, {}, QPoint(form_->controls().開啟官方.geometry().right() + 1, link.y()));
        QCOMPARE(desktop_.launches.size(), size_t(2));
    }

    void aBrowserThatCannotStartIsReportedAndTheProgramGoesOn()
    {
        open();
        desktop_.failLaunches = true;
        QTest::mouseClick(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().開啟官方));
        QCOMPARE(desktop_.messages.size(), size_t(1));
        QCOMPARE(desktop_.messages[0].style, platform::MessageStyle::Exclamation);
        QVERIFY(desktop_.messages[0].text.contains(kSite));
        QVERIFY(form_->isVisible());
    }

    void keysMoveTheFocusAndStartNothing()
    {
        open();
        form_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
        QCOMPARE(QApplication::focusWidget(), &form_->controls().圖形清單);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), &form_->controls().確定圖形);
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
            QTest::keyClick(QApplication::focusWidget(), key);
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
        const QRgb got = shot.pixel(at);
        QVERIFY2(colours::near(got, colour, 24, colours::Alpha::Ignored),
                 qPrintable(describe(got) + QStringLiteral(" where ") + describe(colour) + QStringLiteral(" was wanted")));
    }

    void pressedLookIsBrighter()
    {
        open();
        const QPoint probe(20, 416);
        const QRgb normal = form_->grab().toImage().pixel(probe);
        QTest::mousePress(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().確定縮小));
        const QRgb pressed = form_->grab().toImage().pixel(probe);
        QTest::mouseRelease(form_.get(), Qt::LeftButton, {}, middleOf(form_->controls().確定縮小));
        QVERIFY2(qGreen(pressed) > qGreen(normal) && qRed(pressed) < qRed(normal),
                 qPrintable(describe(normal) + QStringLiteral(" then ") + describe(pressed)));
        QCOMPARE(form_->grab().toImage().pixel(probe), normal);
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
