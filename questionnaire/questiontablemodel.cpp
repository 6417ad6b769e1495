#include "questionnaire/questiontablemodel.h"

QuestionTableModel::QuestionTableModel(QObject *parent, const QSqlDatabase &db) : QSqlTableModel(parent, db)
{
}

bool QuestionTableModel::select()
{
    if (!QSqlTableModel::select())
        return false;
    while (canFetchMore())
        fetchMore();
    return true;
}

bool QuestionTableModel::updateRowInTable(int row, const QSqlRecord &values)
{
    if (!QSqlTableModel::updateRowInTable(row, values))
        return false;
    emit rowWritten();
    return true;
}
