#include "personas/personastore.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace {

const auto kInsertPersona = QStringLiteral(
    "INSERT INTO personas (uuid,name,attributes,created_at,modified_at) VALUES (?,?,?,?,CURRENT_TIMESTAMP)");
const auto kUpdatePersona =
    QStringLiteral("UPDATE personas SET name=?, attributes=?, modified_at=CURRENT_TIMESTAMP WHERE uuid=?");
const auto kDeletePersona = QStringLiteral("DELETE FROM personas WHERE uuid=?");
const auto kCountPersonas = QStringLiteral("SELECT COUNT(*) FROM personas");
const auto kCountPersonasWithUuid = QStringLiteral("SELECT COUNT(*) FROM personas WHERE uuid=?");
const auto kSelectPersonaText = QStringLiteral("SELECT name, attributes FROM personas WHERE uuid=?");

const auto kSelectPersonaChoices = QStringLiteral("SELECT uuid,name FROM personas ORDER BY name");

// The persona rows: columns uuid, name, attributes, created_at, modified_at, tags.
const auto kSelectPersonaRows = QStringLiteral(
    "SELECT p.uuid, p.name, p.attributes, p.created_at, p.modified_at, GROUP_CONCAT(t.name, ',') "
    "FROM personas p LEFT JOIN persona_tags pt ON p.uuid = pt.persona_uuid "
    "LEFT JOIN tags t ON pt.tag_id = t.id GROUP BY p.uuid");
// The filter restricts the joined rows before grouping, so the Tags cell shows the one tag.
const auto kSelectPersonaRowsWithTag = QStringLiteral(
    "SELECT p.uuid, p.name, p.attributes, p.created_at, p.modified_at, GROUP_CONCAT(t.name, ',') "
    "FROM personas p LEFT JOIN persona_tags pt ON p.uuid = pt.persona_uuid "
    "LEFT JOIN tags t ON pt.tag_id = t.id WHERE t.name = ? GROUP BY p.uuid");
// For a project without tag tables.
const auto kSelectPersonaRowsWithoutTags =
    QStringLiteral("SELECT p.uuid, p.name, p.attributes, p.created_at, p.modified_at, '' "
                   "FROM personas p GROUP BY p.uuid");

// An empty field arrives as a null string, which the driver would store as NULL.
QString typedText(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

std::optional<std::vector<PersonaRow>> readPersonaRows(const QSqlDatabase &db, const QString &tagFilter,
                                                       bool withTags, QString *error)
{
    const bool filtered = withTags && !tagFilter.isEmpty();
    const QString &statement = !withTags  ? kSelectPersonaRowsWithoutTags
                               : filtered ? kSelectPersonaRowsWithTag
                                          : kSelectPersonaRows;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(statement)) {
        if (error)
            *error = query.lastError().text();
        return std::nullopt;
    }
    if (filtered)
        query.addBindValue(tagFilter);
    if (!query.exec()) {
        if (error)
            *error = query.lastError().text();
        return std::nullopt;
    }
    std::vector<PersonaRow> rows;
    while (query.next()) {
        rows.push_back({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                        query.value(3).toString(), query.value(4).toString(), query.value(5).toString()});
    }
    return rows;
}

QList<PersonaChoice> readPersonaChoices(const QSqlDatabase &db)
{
    QList<PersonaChoice> choices;
    QSqlQuery query(db);
    if (query.exec(kSelectPersonaChoices)) {
        while (query.next())
            choices.append({query.value(0).toString(), query.value(1).toString()});
    }
    return choices;
}

// Outcomes of the writes are ignored on purpose (see the header).

QString insertPersonaRow(const QSqlDatabase &db, const QString &name, const QString &description)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QSqlQuery query(db);
    query.prepare(kInsertPersona);
    query.addBindValue(uuid);
    query.addBindValue(typedText(name));
    query.addBindValue(typedText(description));
    // The driver stores a local QDateTime as ISO text with milliseconds.
    query.addBindValue(QDateTime::currentDateTime());
    query.exec();
    return uuid;
}

void updatePersonaRow(const QSqlDatabase &db, const QString &uuid, const QString &name,
                      const QString &description)
{
    QSqlQuery query(db);
    query.prepare(kUpdatePersona);
    query.addBindValue(typedText(name));
    query.addBindValue(typedText(description));
    query.addBindValue(uuid);
    query.exec();
}

void deletePersonaRow(const QSqlDatabase &db, const QString &uuid)
{
    QSqlQuery query(db);
    query.prepare(kDeletePersona);
    query.addBindValue(uuid);
    query.exec();
}

std::optional<PersonaText> readPersonaText(const QSqlDatabase &db, const QString &uuid)
{
    QSqlQuery query(db);
    query.prepare(kSelectPersonaText);
    query.addBindValue(uuid);
    if (!query.exec() || !query.next())
        return std::nullopt;
    return PersonaText{query.value(0).toString(), query.value(1).toString()};
}

int personaCount(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(kCountPersonas) || !query.next())
        return 0;
    return query.value(0).toInt();
}

bool hasPersona(const QSqlDatabase &db, const QString &uuid)
{
    QSqlQuery query(db);
    query.prepare(kCountPersonasWithUuid);
    query.addBindValue(uuid);
    return query.exec() && query.next() && query.value(0).toInt() > 0;
}
