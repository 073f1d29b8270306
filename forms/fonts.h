#ifndef PELORIN_FORMS_FONTS_H
#define PELORIN_FORMS_FONTS_H

#include <QFont>
#include <QString>

namespace forms {

// The face every text of the window asks for first.
inline const QString kMingFace = QStringLiteral("新細明體");

// A Ming (serif) Traditional Chinese font of `points` points (at 96 dots per
// inch, like the layout; rounded to whole pixels) and `weight`: 新細明體
// where it is installed, else AR PL UMing TW, else another Ming face, else
// whatever Traditional Chinese face the system has.
QFont mingFont(double points, QFont::Weight weight = QFont::Normal);

} // namespace forms

#endif
