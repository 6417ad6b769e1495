#include "personas/personastore.h"

#include <QDateTime>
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

// An empty field arrives as a null string, which the driver would store as NULL.
QString typedText(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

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
