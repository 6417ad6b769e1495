#pragma once

#include <QSqlDatabase>
#include <QString>

// Whether the database has a user table of exactly this name (case-sensitive).
bool hasTable(const QSqlDatabase &db, const QString &name);
