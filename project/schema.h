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

// Adds the "project" connection on a new in-memory database, opens it and
// runs the schema on it. False when the database cannot be opened; db's
// lastError() then says why.
bool openProjectDatabase(QSqlDatabase &db, bool logSchemaFailures);
