/*
 * Lists a folder's pictures by testing the text of each name against the known endings, and words
 * the caption for a count.
 */
#include "scan.h"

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

std::vector<platform::FileName> scanPictureFolder(const platform::NativeName &folder)
{
    std::vector<platform::FileName> pictures;
    platform::DirectoryListing listing(folder);
    while (const auto name = listing.next())
        if (isPictureName(name->text))
            pictures.push_back(*name);
    return pictures;
}

} // namespace shrink
