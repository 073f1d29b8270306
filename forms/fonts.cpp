#include "forms/fonts.h"

#include <QFontDatabase>
#include <QStringList>

#include <cmath>

namespace forms {

namespace {

QStringList mingFamilies()
{
    // Computed once: the font database does not change while we run.
    static const QStringList families = [] {
        QStringList list{kMingFace,
                         QStringLiteral("PMingLiU"),
                         QStringLiteral("AR PL UMing TW"),
                         QStringLiteral("AR PL UMing TW MBE"),
                         QStringLiteral("AR PL UMing HK"),
                         QStringLiteral("Noto Serif CJK TC"),
                         QStringLiteral("Noto Sans CJK TC")};
        const QStringList traditional = QFontDatabase::families(QFontDatabase::TraditionalChinese);
        for (const QString &family : traditional)
            if (!list.contains(family))
                list.append(family);
        return list;
    }();
    return families;
}

} // namespace

QFont mingFont(double points, QFont::Weight weight)
{
    QFont font;
    font.setFamilies(mingFamilies());
    // Whole pixels at 96 dots per inch, so that text lines up with the
    // twip layout whatever DPI the display reports.
    font.setPixelSize(int(std::lround(points * 96.0 / 72.0)));
    font.setWeight(weight);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

} // namespace forms
