#include "project/schema.h"

#include <QDebug>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

QStringList schemaStatements()
{
    QFile file(QStringLiteral(":/project/sql/schema.sql"));
    if (!file.open(QIODevice::ReadOnly))
        return {};

    QStringList statements;
    const QStringList pieces = QString::fromUtf8(file.readAll()).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        const QString statement = piece.trimmed();
        if (!statement.isEmpty())
            statements << statement;
    }
    return statements;
}

void executeSchema(const QSqlDatabase &db, bool logFailures)
{
    for (const QString &statement : schemaStatements()) {
        QSqlQuery query(db);
        if (!query.exec(statement) && logFailures)
            qWarning() << query.lastError().text();
    }
}

bool openProjectDatabase(QSqlDatabase &db, bool logSchemaFailures)
{
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("project"));
    db.setDatabaseName(QStringLiteral(":memory:"));
    if (!db.open())
        return false;
    executeSchema(db, logSchemaFailures);
    return true;
}
