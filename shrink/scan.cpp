#include "scan.h"

namespace shrink {

bool isPictureName(QStringView name)
{
    if (name.size() < 3)
        return false;
    const QStringView last3 = name.last(3);
    for (const std::u16string_view suffix : kPictureSuffixes)
        if (last3 == QStringView(suffix.data(), qsizetype(suffix.size())))
            return true;
    return false;
}

QString countCaption(qsizetype count)
{
    return QStringLiteral("資料夾內的圖形 共 ") + QString::number(count) + QStringLiteral(" 張");
}

void scanPictureFolder(const QByteArray &folder, ScanTarget &target, platform::Desktop &desktop)
{
    target.clearPictureList();
    platform::DirectoryListing listing(folder);
    while (const auto name = listing.next())
        if (isPictureName(name->text))
            target.addPicture(*name);

    if (target.pictureCount() > 0) {
        target.setCountCaption(countCaption(target.pictureCount()));
        return;
    }
    target.hideShrinkButton();
    desktop.showMessage(QStringLiteral("程式所在資料夾內，找不到任何圖形檔案，無法進行圖形縮小動作"),
                        platform::MessageStyle::Exclamation, QStringLiteral("找無檔案提示"));
}

} // namespace shrink
