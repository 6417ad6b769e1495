#pragma once

#include <QSqlTableModel>

// The model behind the question list. It reads the whole table on every
// select: a partly fetched model would hide the rows past the first batch
// and keep a statement open on the project connection, which blocks saving.
// It reports each row it has written, so that a value typed into the list
// marks the project as changed.
class QuestionTableModel : public QSqlTableModel
{
    Q_OBJECT

public:
    explicit QuestionTableModel(QObject *parent, const QSqlDatabase &db);

    bool select() override;

signals:
    void rowWritten();

protected:
    bool updateRowInTable(int row, const QSqlRecord &values) override;
};
