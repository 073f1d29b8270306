#include "form1.h"

#include "app/run_messages.h"

#include "platform/error.h"
#include "forms/fonts.h"
#include "codecs/picture.h"
#include "forms/units.h"

#include <QApplication>
#include <QIcon>
#include <QScopeGuard>

using forms::twipsRect;

namespace {

const QString kCaption = QStringLiteral("Pelorin v1");
const QString kLinkCaption = QStringLiteral("進入官方站");
// The box that says the browser could not be started, titled as the
// window's other boxes are: what it is about, then 提示.
const QString kBrowserErrorTitle = QStringLiteral("瀏覽器錯誤提示");

constexpr forms::Colour kFormBackColour = 0x00FFAB8E; // light periwinkle
constexpr forms::Colour kListBackColour = 0x006BC6FF; // light orange
constexpr forms::Colour kWhite = 0x00FFFFFF;
constexpr forms::Colour kSilver = 0x00C0C0C0;

} // namespace

Form1::Form1(forms::Desktop &desktop, imaging::GdiPlus &gdiplus, Form1Settings settings)
    : 確定圖形(this), 圖形清單(this), desktop_(desktop), gdiplus_(gdiplus), settings_(std::move(settings))
{
    describeWindow();
    wireEvents();
}

void Form1::describeWindow()
{
    setWindowTitle(kCaption);
    // A thin fixed frame: the title bar keeps its icon, caption, system
    // menu and close button, but nothing can resize, maximise or minimise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(twipsRect(0, 0, 5130, 6780).size());
    setWindowIcon(QIcon(QStringLiteral(":/assets/pelorin.ico")));
    setBackColour(kFormBackColour);

    確定圖形.setObjectName(QStringLiteral("確定圖形"));
    確定圖形.setBackColour(forms::kSystemWindowBackground);
    確定圖形.setTwipsGeometry(QRect(3240, 600, 1500, 1500));
    確定圖形.setAutoRedraw(true);

    圖形清單.setObjectName(QStringLiteral("圖形清單"));
    圖形清單.setGeometry(twipsRect(240, 600, 2775, 5130));
    圖形清單.setBackColour(kListBackColour);
    圖形清單.setFont(forms::mingFont(9.75));

    // The windowed controls always lie above the labels and images; of the
    // two, the canvas is in front.
    確定圖形.raise();

    Image1.setGeometry(twipsRect(3225, 585, 1620, 1620));
    Image1.setPicture(codecs::loadResourcePicture(QStringLiteral(":/assets/shadow.gif")));

    開啟官方.setGeometry(twipsRect(3600, 6360, 1200, 240));
    開啟官方.setTextColour(kLinkRestColour);
    // One pixel right of and below the link: its silver shadow.
    官方2.setGeometry(twipsRect(3615, 6375, 1200, 240));
    官方2.setTextColour(kSilver);
    for (forms::LabelControl *link : {&開啟官方, &官方2}) {
        link->setFont(forms::mingFont(12));
        link->setCaption(kLinkCaption);
        link->setAutoSize(true);
    }

    縮圖.setGeometry(twipsRect(3240, 2280, 1500, 1500));
    縮圖.setBorder(true);
    縮圖.setVisible(false);

    標籤.setGeometry(twipsRect(240, 240, 2505, 225));
    標籤.setFont(forms::mingFont(11.25, QFont::Bold));
    標籤.setTextColour(kWhite);
    標籤.setAutoSize(true);
    標籤.setCaption(shrink::countCaption(0));

    確定縮小.setGeometry(twipsRect(240, 5940, 2775, 615));
    確定縮小.setPicture(codecs::loadResourcePicture(QStringLiteral(":/assets/button.gif")));
    縮小亮圖.setGeometry(twipsRect(240, 5940, 2775, 615));
    縮小亮圖.setPicture(codecs::loadResourcePicture(QStringLiteral(":/assets/button-pressed.gif")));

    Image2.setStretch(true);
    Image2.setGeometry(twipsRect(0, 2640, 5175, 4215));
    Image2.setPicture(codecs::loadResourcePicture(QStringLiteral(":/assets/gradient.bmp")));

    for (forms::LightControl *control : std::initializer_list<forms::LightControl *>{
             &Image1, &開啟官方, &縮圖, &標籤, &官方2, &確定縮小, &縮小亮圖, &Image2})
        addLightControl(*control);

    // Only the list and the canvas take the focus; the list has it first.
    setTabOrder(&圖形清單, &確定圖形);
    圖形清單.setFocus();
}

void Form1::wireEvents()
{
    onMouseMove = [this] { Form_MouseMove(); };
    Image2.onMouseMove = [this] { Image2_MouseMove(); };
    開啟官方.onClick = [this] { 開啟官方_Click(); };
    開啟官方.onMouseMove = [this] { 開啟官方_MouseMove(); };
    確定縮小.onMouseDown = [this] { 確定縮小_MouseDown(); };
    確定縮小.onMouseUp = [this] { 確定縮小_MouseUp(); };
}

void Form1::load()
{
    dispatch([this] { Form_Load(); });
}

void Form1::dispatch(const std::function<void()> &handler)
{
    // A handler catches only the errors it can answer (the shrink run's, a
    // browser that will not start); whatever escapes one ends the program,
    // with a message first.
    QString text;
    try {
        handler();
        return;
    } catch (const std::exception &e) {
        text = QString::fromUtf8(e.what());
    }
    desktop_.showMessage(text, forms::MessageStyle::Critical, kCaption);
    desktop_.endProgram(1);
}

void Form1::Form_Load()
{
    shrink::FolderScan scan = shrink::scanFolder(settings_.pictureFolder);
    listedFolder_ = scan.folder;
    const std::vector<platform::FileName> pictures = std::move(scan.pictures);
    if (!pictures.empty()) {
        showPictureList(pictures);
        return;
    }
    // Nothing to shrink: the button goes, and the user learns why before
    // the window shows.
    確定縮小.setVisible(false);
    desktop_.showMessage(QStringLiteral("程式所在資料夾內，找不到任何圖形檔案，無法進行圖形縮小動作"),
                         forms::MessageStyle::Exclamation, QStringLiteral("找無檔案提示"));
}

void Form1::Form_MouseMove()
{
    開啟官方.setTextColour(kLinkRestColour);
}

void Form1::Image2_MouseMove()
{
    開啟官方.setTextColour(kLinkRestColour);
}

void Form1::開啟官方_Click()
{
    // A browser that cannot be started is no reason to end the program.
    try {
        desktop_.openAddress(settings_.siteAddress);
    } catch (const platform::Error &) {
        desktop_.showMessage(QStringLiteral("無法啟動網頁瀏覽器，請自行前往 ") + settings_.siteAddress,
                             forms::MessageStyle::Exclamation, kBrowserErrorTitle);
    }
}

void Form1::開啟官方_MouseMove()
{
    開啟官方.setTextColour(kLinkHoverColour);
}

void Form1::確定縮小_MouseDown()
{
    bringToFront(縮小亮圖);
}

void Form1::確定縮小_MouseUp()
{
    shrink::RunOutcome outcome;
    bool closeAsked = false;
    {
        // The run keeps the window painting and answering the system, but
        // takes no input until it ends; the pointer says so.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const auto restore = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
        forms::BusyWindow busy(*this);
        busy_ = &busy;
        const auto done = qScopeGuard([this] { busy_ = nullptr; });
        outcome = shrink::shrinkAll(pictures_, *this, {settings_.pictureFolder, gdiplus_, listedFolder_});
        closeAsked = busy.closeAsked();
    }
    // Closed during the run: it ended after the picture in hand, and now
    // the program does, with nothing to tell (a failure went to the log).
    if (closeAsked) {
        close();
        return;
    }
    tell(outcome);
}

bool Form1::keepWindowAlive()
{
    return !busy_ || busy_->serve();
}

void Form1::tell(const shrink::RunOutcome &outcome)
{
    const RunMessage message = messageFor(outcome, pictures_);
    desktop_.showMessage(message.text, message.style, message.title);
    // Without its imaging library the program can do nothing more.
    if (outcome.end == shrink::RunOutcome::End::ImagingCannotStart)
        desktop_.endProgram(1);
}

void Form1::showPictureList(const std::vector<platform::FileName> &names)
{
    圖形清單.clear();
    for (const platform::FileName &name : names)
        圖形清單.addFileName(name);
    pictures_ = names;
    標籤.setCaption(shrink::countCaption(qsizetype(names.size())));
}

void Form1::bringShrinkButtonToFront()
{
    bringToFront(確定縮小);
}

void Form1::setMeasuringPicture(const codecs::Picture &picture)
{
    縮圖.setPicture(picture);
}

imaging::Canvas &Form1::canvas()
{
    return 確定圖形;
}
