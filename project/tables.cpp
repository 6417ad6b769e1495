#include "project/tables.h"

#include <QStringList>

bool hasTable(const QSqlDatabase &db, const QString &name)
{
    return db.tables(QSql::Tables).contains(name, Qt::CaseSensitive);
}
