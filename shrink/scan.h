#ifndef PELORIN_SHRINK_SCAN_H
#define PELORIN_SHRINK_SCAN_H

#include "forms/desktop.h"
#include "platform/files.h"

#include <QString>
#include <QStringView>

#include <array>

namespace shrink {

// The endings of the pictures we convert, tested in this order. Only these
// exact cases count: "Bmp" or "jpeg" are not pictures.
inline constexpr std::array<std::u16string_view, 8> kPictureSuffixes = {
    u"bmp", u"BMP", u"jpg", u"JPG", u"gif", u"GIF", u"wmf", u"WMF",
};

// True when the last three characters (UTF-16 units) of `name` equal one
// of the suffixes exactly; no dot is needed before them. A name shorter
// than three characters is never a picture name.
bool isPictureName(QStringView name);

// "資料夾內的圖形 共 N 張" for `count` pictures.
QString countCaption(qsizetype count);

// What the folder scan fills in; the window implements it with its list,
// its count label and its shrink button.
class ScanTarget {
public:
    virtual ~ScanTarget() = default;
    virtual void clearPictureList() = 0;
    virtual void addPicture(const platform::FileName &name) = 0;
    virtual qsizetype pictureCount() const = 0;
    virtual void setCountCaption(const QString &caption) = 0;
    virtual void hideShrinkButton() = 0;
};

// The folder scan, run once as the window loads: lists every picture name
// among the ordinary files of `folder` in the order the folder gives them
// and shows the count; with none, hides the shrink button and warns the
// user through `desktop`, before the window shows. Reads the folder only.
// Raises platform::Error when the folder cannot be listed.
void scanPictureFolder(const QByteArray &folder, ScanTarget &target, platform::Desktop &desktop);

} // namespace shrink

#endif
