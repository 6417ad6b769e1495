#pragma once

#include <QSqlTableModel>

// The model behind the question list. It reads the whole table on every
// select: a partly fetched model would hide the rows past the first batch
// and keep a statement open on the project connection, which blocks saving.
// It reports each row it has written, so that a value typed into the list
// marks the project as changed, and refuses what the columns cannot hold:
// an answer_type outside the stored types, an order_num that is no whole
// number or that another question already has.
class QuestionTableModel : public QSqlTableModel
{
    Q_OBJECT

public:
    explicit QuestionTableModel(QObject *parent, const QSqlDatabase &db);

    bool select() override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

signals:
    void rowWritten();
    // A typed value was refused; the cell keeps the old one.
    void editRefused(const QString &reason);

protected:
    bool updateRowInTable(int row, const QSqlRecord &values) override;

private:
    bool orderTaken(int order, int row) const;
};
