#ifndef PELORIN_FORMS_LISTBOX_H
#define PELORIN_FORMS_LISTBOX_H

#include "platform/files.h"
#include "forms/units.h"

#include <QListWidget>

namespace platform {

// A list box of file names, kept in the order they are added, one column,
// one item selectable at a time. Each item shows the name's text and keeps
// its exact bytes, so a name that is not valid UTF-8 still reaches the file.
class ListBox final : public QListWidget {
public:
    explicit ListBox(QWidget *parent = nullptr);

    void setBackColour(Colour colour);

    // Appends `name` at the end.
    void addFileName(const FileName &name);

    // The name at `index` (from 0). Raises Error (Limit) for an index
    // outside the list.
    FileName fileNameAt(qsizetype index) const;
};

} // namespace platform

#endif
