#include "personas/tags.h"

#include "personas/packfile.h"
#include "project/tables.h"

#include <QRegularExpression>
#include <QSqlQuery>
#include <QVariant>

namespace {

const auto kSelectTagNames = QStringLiteral("SELECT name FROM tags ORDER BY name");
const auto kSelectTagId = QStringLiteral("SELECT id FROM tags WHERE name=?");
const auto kInsertTag = QStringLiteral("INSERT INTO tags (name) VALUES (?)");
const auto kInsertTagWithId = QStringLiteral("INSERT INTO tags (id,name) VALUES (?,?)");
const auto kDeleteLinks = QStringLiteral("DELETE FROM persona_tags WHERE persona_uuid=?");
const auto kInsertLink = QStringLiteral("INSERT INTO persona_tags (persona_uuid, tag_id) VALUES (?,?)");
const auto kSelectPersonaTagNames =
    QStringLiteral("SELECT t.name FROM tags t JOIN persona_tags pt ON t.id=pt.tag_id WHERE pt.persona_uuid=? "
                   "ORDER BY t.name");

std::optional<qint64> insertTag(const QSqlDatabase &db, const QString &name)
{
    QSqlQuery query(db);
    query.prepare(kInsertTag);
    query.addBindValue(name);
    if (!query.exec())
        return std::nullopt;
    return query.lastInsertId().toLongLong();
}

} // namespace

QStringList splitTags(const QString &typed)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    QStringList names;
    const QStringList parts = typed.split(separators, Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            names << name;
    }
    return names;
}

void ensureTagTables(const QSqlDatabase &db)
{
    if (hasTable(db, QStringLiteral("tags")))
        return;
    // Outcomes are ignored on purpose: persona_tags may already exist.
    QSqlQuery query(db);
    query.exec(QLatin1String(kCreateTagsTable));
    query.exec(QLatin1String(kCreatePersonaTagsTable));
}

std::optional<qint64> findTag(const QSqlDatabase &db, const QString &name)
{
    QSqlQuery query(db);
    query.prepare(kSelectTagId);
    query.addBindValue(name);
    if (!query.exec() || !query.next())
        return std::nullopt;
    return query.value(0).toLongLong();
}

std::optional<qint64> createTag(const QSqlDatabase &db, qint64 id, const QString &name)
{
    QSqlQuery query(db);
    query.prepare(kInsertTagWithId);
    query.addBindValue(id);
    query.addBindValue(name);
    if (!query.exec())
        return std::nullopt;
    return id;
}

std::optional<qint64> findOrCreateTag(const QSqlDatabase &db, const QString &name)
{
    if (const auto id = findTag(db, name))
        return id;
    return insertTag(db, name);
}

void setPersonaTags(const QSqlDatabase &db, const QString &uuid, const QStringList &names)
{
    ensureTagTables(db);

    // Outcomes of the link statements are ignored on purpose: a name given
    // twice violates the key on its second link, which is what keeps it single.
    QSqlQuery remove(db);
    remove.prepare(kDeleteLinks);
    remove.addBindValue(uuid);
    remove.exec();

    for (const QString &typed : names) {
        const QString name = typed.trimmed();
        if (name.isEmpty())
            continue;
        const auto id = findOrCreateTag(db, name);
        if (!id)
            continue;
        QSqlQuery link(db);
        link.prepare(kInsertLink);
        link.addBindValue(uuid);
        link.addBindValue(*id);
        link.exec();
    }
}

QString personaTagsText(const QSqlDatabase &db, const QString &uuid)
{
    if (!hasTable(db, QStringLiteral("tags")))
        return {};
    QStringList names;
    QSqlQuery query(db);
    query.prepare(kSelectPersonaTagNames);
    query.addBindValue(uuid);
    if (query.exec()) {
        while (query.next())
            names << query.value(0).toString();
    }
    return names.join(QStringLiteral(", "));
}

QStringList readTagNames(const QSqlDatabase &db)
{
    QStringList names;
    QSqlQuery query(db);
    if (query.exec(kSelectTagNames)) {
        while (query.next())
            names << query.value(0).toString();
    }
    return names;
}
