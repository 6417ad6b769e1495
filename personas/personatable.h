#pragma once

#include <QTableWidget>

// The persona list's table. Each row holds a narrative editor; Qt would show
// and move every row's editor whenever a row comes or goes, and each move,
// show, paint or scroll of the viewport walks all of its child widgets. Only
// the editors of the rows in view are children of the viewport, placed and
// shown; the others wait in a hidden holder inside it until their rows come
// into view.
class PersonaTable : public QTableWidget
{
    Q_OBJECT

public:
    PersonaTable(int rows, int columns, QWidget *parent = nullptr);

    // Installs editor as the cell widget of (row, column). An editor set through
    // setCellWidget() works as well, but waits in the viewport, shown, until the
    // next layout of the editors.
    void setCellEditor(int row, int column, QWidget *editor);

protected:
    void updateEditorGeometries() override;
    void scrollContentsBy(int dx, int dy) override;

private:
    QWidget *holder = nullptr;
};
