#ifndef PELORIN_APP_FORM1_H
#define PELORIN_APP_FORM1_H

#include "forms/busy_window.h"
#include "forms/controls.h"
#include "forms/desktop.h"
#include "forms/form.h"
#include "imaging/library.h"
#include "forms/listbox.h"
#include "forms/picturebox.h"
#include "shrink/run.h"
#include "shrink/scan.h"

#include <QByteArray>
#include <QString>

#include <vector>

// What the window is started with.
struct Form1Settings {
    platform::NativeName pictureFolder; // the folder it lists and shrinks, in the system's form
    QString siteAddress;                // full https address the link label opens
};

// The one window: the picture list, the canvas, the shrink button and the
// site link, laid out in twips. Its controls bear the names the rest of the
// program knows them by. Its handlers run one at a time on the UI thread;
// an error that escapes one is shown in a critical box and ends the
// program through `desktop`.
class Form1 final : public forms::Form, private shrink::RunTarget {
public:
    // Builds the window and its ten controls, invisible. `desktop` and
    // `gdiplus` must outlive the window.
    Form1(forms::Desktop &desktop, imaging::GdiPlus &gdiplus, Form1Settings settings);

    // The Load event: runs the folder scan while the window is still
    // hidden, so a message it shows comes before the window.
    void load();

    // Shows `names` as the picture list, with their count, and keeps them
    // for the shrink run: what the folder scan does with what it finds.
    void showPictureList(const std::vector<platform::FileName> &names);

    // The ten controls by their names, for what must look at the window
    // from outside (its tests); the window's own handlers drive them.
    struct Controls {
        forms::PictureBox &確定圖形;
        forms::ListBox &圖形清單;
        forms::ImageControl &Image1;
        forms::LabelControl &開啟官方;
        forms::ImageControl &縮圖;
        forms::LabelControl &標籤;
        forms::LabelControl &官方2;
        forms::ImageControl &確定縮小;
        forms::ImageControl &縮小亮圖;
        forms::ImageControl &Image2;
    };
    Controls controls()
    {
        return {確定圖形, 圖形清單, Image1, 開啟官方, 縮圖, 標籤, 官方2, 確定縮小, 縮小亮圖, Image2};
    }

    // The link label's colour at rest and under the pointer.
    static constexpr forms::Colour kLinkRestColour = forms::kSystemButtonText;
    static constexpr forms::Colour kLinkHoverColour = 0x000000C0; // dark red

protected:
    void dispatch(const std::function<void()> &handler) override;

private:
    // The controls; the labels and images among them in their stacking
    // order, front to back.
    forms::PictureBox 確定圖形;                               // the canvas each picture is drawn on
    forms::ListBox 圖形清單;                                  // the picture list
    forms::ImageControl Image1{QStringLiteral("Image1")};     // the shadow frame behind the canvas
    forms::LabelControl 開啟官方{QStringLiteral("開啟官方")}; // the link to the maker's site
    forms::ImageControl 縮圖{QStringLiteral("縮圖")};         // the hidden measuring image
    forms::LabelControl 標籤{QStringLiteral("標籤")};         // the picture count
    forms::LabelControl 官方2{QStringLiteral("官方2")};       // the link's silver shadow
    forms::ImageControl 確定縮小{QStringLiteral("確定縮小")}; // the shrink button
    forms::ImageControl 縮小亮圖{QStringLiteral("縮小亮圖")}; // the shrink button's pressed look
    forms::ImageControl Image2{QStringLiteral("Image2")};     // the background gradient

    void describeWindow();
    void wireEvents();

    void Form_Load();
    void Form_MouseMove();
    void Image2_MouseMove();
    void 開啟官方_Click();
    void 開啟官方_MouseMove();
    void 確定縮小_MouseDown();
    void 確定縮小_MouseUp();

    // shrink::RunTarget
    void bringShrinkButtonToFront() override;
    void setMeasuringPicture(const codecs::Picture &picture) override;
    imaging::Canvas &canvas() override;
    bool keepWindowAlive() override;

    // The message boxes that tell how a run ended.
    void tell(const shrink::RunOutcome &outcome);

    forms::Desktop &desktop_;
    imaging::GdiPlus &gdiplus_;
    Form1Settings settings_;
    // The picture list the folder scan found, which the shrink run works on.
    std::vector<platform::FileName> pictures_;
    // The folder it found them in, which the run must find at the path.
    std::optional<platform::FileIdentity> listedFolder_;
    // While a run goes on: what keeps the window alive.
    forms::BusyWindow *busy_ = nullptr;
};

#endif
