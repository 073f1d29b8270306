#ifndef PELORIN_FORMS_LISTBOX_H
#define PELORIN_FORMS_LISTBOX_H

#include "platform/files.h"
#include "forms/units.h"

#include <QListWidget>

namespace forms {

// A list box of file names, kept in the order they are added, one column,
// one item selectable at a time. Each item shows the name's text and keeps
// its exact bytes, so a name that is not valid UTF-8 still reaches the file.
//
// Its border is the system's sunken three-dimensional edge, 2 pixels wide
// at 96 dots per inch: an outer line, darker (the palette's dark) on top
// and left and lightest (light) on the bottom and right, and an inner one,
// darkest (shadow) on top and left and midlight on the bottom and right;
// the bottom and right lines take the corners they share. At other
// densities it is drawn in whole device pixels, 2 pixels scaled and
// rounded (3 at 1.5, 4 at 2), each line the same width on every side: the
// outer half of them, rounded down, and the inner the rest.
class ListBox final : public QListWidget {
public:
    explicit ListBox(QWidget *parent = nullptr);

    void setBackColour(Colour colour);

    // Appends `name` at the end.
    void addFileName(const platform::FileName &name);

    // The name at `index` (from 0). Raises Error (Limit) for an index
    // outside the list.
    platform::FileName fileNameAt(qsizetype index) const;

protected:
    bool event(QEvent *event) override;

private:
    void paintEdge();
};

} // namespace forms

#endif
