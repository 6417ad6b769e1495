#include "personas/personatable.h"

#include <QApplication>
#include <QHeaderView>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The visual sections of header that meet [from, to] of the viewport, or an
// empty range.
std::pair<int, int> sectionsInView(const QHeaderView *header, int from, int to)
{
    if (header->count() == 0 || to < from)
        return {0, -1};
    int first = header->visualIndexAt(from);
    int last = header->visualIndexAt(to);
    // Right to left, the far end of the viewport holds the first section.
    if (first > last && last >= 0)
        std::swap(first, last);
    if (first < 0 && last < 0)
        return {0, -1};
    if (first < 0)
        first = 0;
    if (last < 0)
        last = header->count() - 1;
    return {first, last};
}

} // namespace

PersonaTable::PersonaTable(int rows, int columns, QWidget *parent)
    : QTableWidget(rows, columns, parent), holder(new QWidget(viewport()))
{
    // Inside the viewport, so that its editors go when the viewport goes, as
    // the shown ones do.
    holder->hide();
}

void PersonaTable::setCellEditor(int row, int column, QWidget *editor)
{
    setCellWidget(row, column, editor);
    // Qt shows the editor in the viewport; out of view it waits in the holder
    // at once, so that a table filling row by row never holds them all. Asked
    // of the header: visualRect() would lay out the whole view for every row.
    const QHeaderView *rows = verticalHeader();
    const int top = rows->sectionViewportPosition(row);
    const bool inView =
        !rows->isSectionHidden(row) && top < viewport()->height() && top + rows->sectionSize(row) > 0;
    if (!inView) {
        editor->hide();
        editor->setParent(holder);
    }
}

void PersonaTable::updateEditorGeometries()
{
    // A layout still pending would place the editors by stale section sizes.
    executeDelayedItemsLayout();

    const QRect area = viewport()->rect();
    const auto [firstRow, lastRow] = sectionsInView(verticalHeader(), area.top(), area.bottom());
    const auto [firstColumn, lastColumn] = sectionsInView(horizontalHeader(), area.left(), area.right());

    QStyleOptionViewItem option;
    initViewItemOption(&option);
    std::vector<QWidget *> placed;
    for (int visualRow = firstRow; visualRow <= lastRow; ++visualRow) {
        const int row = verticalHeader()->logicalIndex(visualRow);
        if (verticalHeader()->isSectionHidden(row))
            continue;
        for (int visualColumn = firstColumn; visualColumn <= lastColumn; ++visualColumn) {
            const int column = horizontalHeader()->logicalIndex(visualColumn);
            if (horizontalHeader()->isSectionHidden(column))
                continue;
            const QModelIndex index = model()->index(row, column, rootIndex());
            QWidget *editor = indexWidget(index);
            if (!editor)
                continue;
            option.rect = visualRect(index);
            if (!option.rect.isValid())
                continue;
            if (editor->parentWidget() != viewport())
                editor->setParent(viewport());
            // Placed before it shows: a hidden editor takes its geometry at no cost.
            if (QAbstractItemDelegate *delegate = itemDelegateForIndex(index))
                delegate->updateEditorGeometry(editor, option, index);
            editor->show();
            placed.push_back(editor);
        }
    }

    // Every other editor in the viewport belongs to a row out of view, new
    // ones included. Moved outside the loop: hiding may move the focus.
    QWidgetList away;
    for (QObject *child : viewport()->children()) {
        if (!child->isWidgetType() || child == holder)
            continue;
        auto *widget = static_cast<QWidget *>(child);
        if (std::find(placed.begin(), placed.end(), widget) == placed.end())
            away << widget;
    }
    // Hidden, the editor with the focus would pass it to the next editor, whose
    // row would turn current and scroll into view while this pass goes on.
    if (QWidget *focus = QApplication::focusWidget()) {
        const auto holdsFocus = [focus](QWidget *widget) {
            return widget == focus || widget->isAncestorOf(focus);
        };
        if (std::any_of(away.cbegin(), away.cend(), holdsFocus))
            setFocus(Qt::OtherFocusReason);
    }
    for (QWidget *widget : std::as_const(away)) {
        widget->hide();
        widget->setParent(holder);
    }
}

void PersonaTable::scrollContentsBy(int dx, int dy)
{
    QTableWidget::scrollContentsBy(dx, dy);
    // The rows scrolled into view show their editors.
    updateEditorGeometries();
}
