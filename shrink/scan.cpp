#include "scan.h"

#include "platform/error.h"
#include "storage/bitmap_output.h"

#include <memory>

namespace shrink {

bool isPictureName(QStringView name)
{
    // last(3) requires at least three characters, so "jp" must be turned away before it.
    if (name.size() < 3)
        return false;
    const QStringView last3 = name.last(3);
    // "a.jpeg" is compared as "peg" and matches none.
    for (const std::u16string_view suffix : kPictureSuffixes)
        if (last3 == QStringView(suffix.data(), qsizetype(suffix.size())))
            return true;
    return false;
}

QString countCaption(qsizetype count)
{
    return QStringLiteral("資料夾內的圖形 共 ") + QString::number(count) + QStringLiteral(" 張");
}

FolderScan scanFolder(const platform::NativeName &folder)
{
    std::shared_ptr<platform::Folder> opened;
    try {
        opened = platform::Folder::open(folder);
    } catch (const platform::Error &) {
        // A folder that cannot be opened cannot be listed either: the
        // listing's error says so as the window has always said it.
        scanPictureFolder(folder);
        throw;
    }
    FolderScan scan{scanPictureFolder(folder), opened->identity()};
    try {
        opened->checkStillAtItsPath();
    } catch (const platform::Error &) {
        throw platform::Error(
            platform::ErrorCode::NotFound,
            QStringLiteral("The folder %1 was replaced while it was listed").arg(platform::pathText(folder)));
    }
    return scan;
}

std::vector<platform::FileName> scanPictureFolder(const platform::NativeName &folder)
{
    std::vector<platform::FileName> pictures;
    platform::DirectoryListing listing(folder);
    while (const auto name = listing.next())
        if (isPictureName(name->text))
            pictures.push_back(*name);
    // A picture a stopped run left moved aside is still the user's: the run
    // gives it its name back before it converts anything.
    for (platform::FileName &name : storage::namesMovedAside(folder))
        if (isPictureName(name.text))
            pictures.push_back(std::move(name));
    return pictures;
}

} // namespace shrink
