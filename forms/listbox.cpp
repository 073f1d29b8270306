#include "forms/listbox.h"

#include "platform/error.h"

#include <QEvent>
#include <QPainter>

#include <cmath>

namespace forms {

namespace {
constexpr int kNativeNameRole = Qt::UserRole;
}

ListBox::ListBox(QWidget *parent) : QListWidget(parent)
{
    setSortingEnabled(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    // Two pixels of frame around the viewport; paintEdge() draws them.
    setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    // Mouse events over the list are its own; they never reach the form.
    setAttribute(Qt::WA_NoMousePropagation);
    viewport()->setAttribute(Qt::WA_NoMousePropagation);
}

void ListBox::setBackColour(Colour colour)
{
    QPalette colours = palette();
    colours.setColor(QPalette::Base, resolveColour(colour, colours));
    setPalette(colours);
}

void ListBox::addFileName(const platform::FileName &name)
{
    auto *item = new QListWidgetItem(name.text);
    item->setData(kNativeNameRole, name.native);
    addItem(item);
}

bool ListBox::event(QEvent *event)
{
    const bool handled = QListWidget::event(event);
    if (event->type() == QEvent::Paint)
        paintEdge();
    return handled;
}

// Over the frame the base class drew: Qt draws its lines a logical pixel
// wide, which at 1.5 device pixels a pixel come out 1 or 2 pixels wide by
// where they fall. Here every line is whole device pixels.
void ListBox::paintEdge()
{
    QPainter painter(this);
    const qreal scale = painter.deviceTransform().m11();
    if (scale <= 0)
        return;
    // In device pixels from here, the box's top left at the origin.
    painter.setWorldTransform(QTransform::fromScale(1 / scale, 1 / scale));
    const int width = int(std::lround(this->width() * scale)), height = int(std::lround(this->height() * scale));
    const int edge = std::max(2, int(std::lround(2 * scale)));
    const int outer = edge / 2;
    const QPalette &colours = palette();
    for (int ring = 0; ring < edge && 2 * ring < std::min(width, height); ++ring) {
        const bool isOuter = ring < outer;
        const QColor topLeft = isOuter ? colours.dark().color() : colours.shadow().color();
        const QColor bottomRight = isOuter ? colours.light().color() : colours.midlight().color();
        const int left = ring, top = ring, right = width - 1 - ring, bottom = height - 1 - ring;
        painter.fillRect(QRect(left, top, right - left, 1), topLeft); // top, but its right end
        painter.fillRect(QRect(left, top, 1, bottom - top), topLeft); // left, but its bottom end
        painter.fillRect(QRect(left, bottom, right - left + 1, 1), bottomRight);
        painter.fillRect(QRect(right, top, 1, bottom - top + 1), bottomRight);
    }
}

platform::FileName ListBox::fileNameAt(qsizetype index) const
{
    const QListWidgetItem *it = index >= 0 && index < count() ? item(int(index)) : nullptr;
    if (!it)
        throw platform::Error(platform::ErrorCode::Limit, QStringLiteral("There is no list item %1").arg(index));
    return {it->data(kNativeNameRole).value<platform::NativeName>(), it->text()};
}

} // namespace forms
