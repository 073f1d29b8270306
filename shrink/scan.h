#ifndef PELORIN_SHRINK_SCAN_H
#define PELORIN_SHRINK_SCAN_H

#include "platform/files.h"

#include <QString>
#include <QStringView>

#include <array>
#include <vector>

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

// The folder scan, run once as the window loads: the picture names among
// the ordinary files of `folder`, in the order the folder gives them.
// Reads the folder only. Raises platform::Error when the folder cannot be
// listed.
std::vector<platform::FileName> scanPictureFolder(const platform::NativeName &folder);

// What the scan found, and which folder it found it in.
struct FolderScan {
    std::vector<platform::FileName> pictures;
    // The listed folder's identity (only its device and inode, or volume
    // and file index, mean anything), for the run to check that the folder
    // it opens at the press is still this one.
    platform::FileIdentity folder;
};

// The scan as scanPictureFolder(), and the folder's identity. Nothing of
// the folder stays open after it returns, so a card can be taken out while
// the window waits. Raises platform::Error when the folder cannot be
// listed, or when another folder took its path while it was listed.
FolderScan scanFolder(const platform::NativeName &folder);

} // namespace shrink

#endif
