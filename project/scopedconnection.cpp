#include "project/scopedconnection.h"

#include <QSqlError>

ScopedConnection::ScopedConnection(const QString &name, const QString &path, Access access) : name(name)
{
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    if (access == Access::ReadOnly)
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!db.open())
        openError = db.lastError().text();
}

ScopedConnection::~ScopedConnection()
{
    db.close();
    // The last handle goes before the name is removed, or Qt warns it is still in use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}
