/*
 * Stores file names as list items that carry two forms of the name, the text to show and the
 * native name under a user role. fileNameAt() rebuilds from both what addFileName() put in.
 */
#include "forms/listbox.h"

#include "platform/error.h"

namespace platform {

namespace {
constexpr int kNativeNameRole = Qt::UserRole;
}

ListBox::ListBox(QWidget *parent) : QListWidget(parent)
{
    // Sorting would break the match between an item's index and the order of adding.
    setSortingEnabled(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    // Mouse events over the list are its own; they never reach the form.
    setAttribute(Qt::WA_NoMousePropagation);
    // The viewport is a separate child widget that receives the mouse over the items, so it needs
    // the attribute as well as the list.
    viewport()->setAttribute(Qt::WA_NoMousePropagation);
}

void ListBox::setBackColour(Colour colour)
{
    QPalette colours = palette();
    colours.setColor(QPalette::Base, resolveColour(colour, colours));
    setPalette(colours);
}

void ListBox::addFileName(const FileName &name)
{
    auto *item = new QListWidgetItem(name.text);
    item->setData(kNativeNameRole, name.native);
    addItem(item);
}

FileName ListBox::fileNameAt(qsizetype index) const
{
    // The range is checked at full width before the index is narrowed to int.
    const QListWidgetItem *it = index >= 0 && index < count() ? item(int(index)) : nullptr;
    if (!it)
        throw Error(ErrorCode::Limit, QStringLiteral("There is no list item %1").arg(index));
    return {it->data(kNativeNameRole).value<NativeName>(), it->text()};
}

} // namespace platform
