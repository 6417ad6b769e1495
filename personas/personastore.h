#pragma once

#include <QSqlDatabase>
#include <QString>

#include <optional>

// Statements over the personas table behind the persona dialog and the Copy
// and Delete buttons. Outcomes are not examined: a failed statement leaves the
// table as it was and the caller goes on.

// What the persona dialog edits, besides the tags.
struct PersonaText
{
    QString name;
    QString description;
};

// Adds a persona under a new uuid and returns that uuid. created_at is the
// local date and time, modified_at SQLite's CURRENT_TIMESTAMP (UTC).
QString insertPersonaRow(const QSqlDatabase &db, const QString &name, const QString &description);

// Rewrites name and description and touches modified_at.
void updatePersonaRow(const QSqlDatabase &db, const QString &uuid, const QString &name,
                      const QString &description);

// Removes the persona's row only; its tag links and responses stay.
void deletePersonaRow(const QSqlDatabase &db, const QString &uuid);

// Name and description of the persona, or nothing when there is no such row.
std::optional<PersonaText> readPersonaText(const QSqlDatabase &db, const QString &uuid);

// The number of personas; 0 when the table cannot be read.
int personaCount(const QSqlDatabase &db);

// Whether a persona with this uuid exists.
bool hasPersona(const QSqlDatabase &db, const QString &uuid);
