#pragma once

#include <QSqlDatabase>
#include <QStringList>

// The statements of the schema resource, split at every semicolon, trimmed,
// empty pieces dropped. Empty when the resource cannot be read.
QStringList schemaStatements();

// Runs the schema statements on db in file order; a failing statement is
// logged (when logFailures is set) with its error text alone, and the rest
// still run.
void executeSchema(const QSqlDatabase &db, bool logFailures);
