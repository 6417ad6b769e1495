#pragma once

#include <QTableWidget>

// The persona list's table. Each row holds a narrative editor; Qt would show
// and move every row's editor whenever a row comes or goes, and each move is
// clipped against all the other editors. Only the editors of the rows in view
// are shown and placed; the others wait hidden until their rows scroll in.
class PersonaTable : public QTableWidget
{
    Q_OBJECT

public:
    PersonaTable(int rows, int columns, QWidget *parent = nullptr);

protected:
    void updateEditorGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
};
