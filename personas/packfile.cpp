#include "personas/packfile.h"

#include "personas/personastore.h"
#include "personas/tags.h"
#include "project/safefile.h"
#include "project/scopedconnection.h"
#include "project/tables.h"

#include <QDebug>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

const char kCreateTagsTable[] = "CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT UNIQUE)";
const char kCreatePersonaTagsTable[] =
    "CREATE TABLE persona_tags (persona_uuid TEXT, tag_id INTEGER, PRIMARY KEY(persona_uuid, tag_id))";

const char *const kPackSchema[5] = {
    "CREATE TABLE personas (uuid TEXT PRIMARY KEY, name TEXT, attributes TEXT, system_prompt TEXT, "
    "notes TEXT, created_at DATETIME, modified_at DATETIME)",
    kCreateTagsTable,
    kCreatePersonaTagsTable,
    "CREATE TABLE pack_info (uuid TEXT PRIMARY KEY, name TEXT, vendor TEXT, population TEXT, "
    "created_at DATETIME, modified_at DATETIME, notes TEXT, format_version INTEGER)",
    "CREATE TABLE change_log (id INTEGER PRIMARY KEY, timestamp DATETIME, entity TEXT, entity_uuid TEXT, "
    "description TEXT)",
};

namespace {

const auto kExportConnection = QStringLiteral("packout");
const auto kImportConnection = QStringLiteral("packfile");

const auto kSelectPersonas =
    QStringLiteral("SELECT uuid,name,attributes,system_prompt,notes,created_at,modified_at FROM personas");
const auto kSelectTags = QStringLiteral("SELECT id,name FROM tags");
const auto kSelectLinks = QStringLiteral("SELECT persona_uuid,tag_id FROM persona_tags");

const auto kInsertPersona =
    QStringLiteral("INSERT INTO personas (uuid,name,attributes,system_prompt,notes,created_at,modified_at) "
                   "VALUES (?,?,?,?,?,?,?)");
const auto kInsertTag = QStringLiteral("INSERT INTO tags (id,name) VALUES (?,?)");
const auto kCountPersonasWithUuid = QStringLiteral("SELECT COUNT(*) FROM personas WHERE uuid=?");
const auto kInsertLink = QStringLiteral("INSERT INTO persona_tags (persona_uuid,tag_id) VALUES (?,?)");
const auto kInsertLinkIfNew =
    QStringLiteral("INSERT OR IGNORE INTO persona_tags (persona_uuid,tag_id) VALUES (?,?)");
const auto kCountTagsWithId = QStringLiteral("SELECT COUNT(*) FROM tags WHERE id=?");

// Reads every row of an executed query; false when a row could not be fetched.
bool readRows(QSqlQuery &query, QList<QVariantList> &rows)
{
    const int columns = query.record().count();
    while (query.next()) {
        QVariantList row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row << query.value(i);
        rows << row;
    }
    return !query.lastError().isValid();
}

// Outcomes are ignored on purpose: a row that cannot be inserted is left out
// and the others still go in.
void insertRows(const QSqlDatabase &db, const QString &statement, const QList<QVariantList> &rows)
{
    QSqlQuery query(db);
    if (!query.prepare(statement))
        return;
    for (const QVariantList &row : rows) {
        for (int i = 0; i < row.size(); ++i)
            query.bindValue(i, row.at(i));
        query.exec();
    }
}

// Nobody sees the new file before its rename, so the rows go in one
// transaction; a failing row still fails alone, as SQLite aborts only the
// statement.
bool writeContents(QSqlDatabase db, const PackContents &contents, QString *error)
{
    {
        // The whole file is flushed to disk before its rename, so SQLite's own
        // syncs at commit add nothing; the journal stays, in memory, so that a
        // failing row is still undone alone.
        QSqlQuery pragma(db);
        pragma.exec(QStringLiteral("PRAGMA synchronous=OFF"));
        pragma.exec(QStringLiteral("PRAGMA journal_mode=MEMORY"));
    }
    if (!db.transaction()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    {
        QSqlQuery query(db);
        for (const char *statement : kPackSchema)
            query.exec(QLatin1String(statement));
    }
    insertRows(db, kInsertPersona, contents.personas);
    insertRows(db, kInsertTag, contents.tags);
    insertRows(db, kInsertLink, contents.links);
    if (db.commit())
        return true;
    if (error)
        *error = db.lastError().text();
    db.rollback();
    return false;
}

bool tagIdTaken(const QSqlDatabase &db, const QVariant &id)
{
    QSqlQuery query(db);
    query.prepare(kCountTagsWithId);
    query.addBindValue(id);
    return query.exec() && query.next() && query.value(0).toInt() > 0;
}

// Pack tag id to project tag id. Tags whose name the project knows take the
// project's id; new names keep the pack's id when it is free, and only then
// are the rest created under new ids, so they take no id another one keeps.
QHash<qint64, qint64> mergeTags(const QSqlDatabase &db, const QList<QVariantList> &tags)
{
    QHash<qint64, qint64> ids;
    QList<QVariantList> renumbered;
    for (const QVariantList &tag : tags) {
        const qint64 packId = tag.at(0).toLongLong();
        const QString name = tag.at(1).toString();
        if (const auto id = findTag(db, name))
            ids.insert(packId, *id);
        else if (const auto kept = createTag(db, packId, name))
            ids.insert(packId, *kept);
        else
            renumbered << tag;
    }
    for (const QVariantList &tag : renumbered) {
        if (const auto id = findOrCreateTag(db, tag.at(1).toString()))
            ids.insert(tag.at(0).toLongLong(), *id);
    }
    return ids;
}

} // namespace

std::optional<PackContents> readPackContents(const QSqlDatabase &db, QString *error)
{
    PackContents contents;
    {
        QSqlQuery query(db);
        if (!query.exec(kSelectPersonas) || !readRows(query, contents.personas)) {
            if (error)
                *error = query.lastError().text();
            return std::nullopt;
        }
    }
    if (!hasTable(db, QStringLiteral("tags")))
        return contents;

    // A pack may lack the tag tables or their columns, and its personas still
    // count; but rows that are there and cannot be read make the pack unreadable.
    const struct
    {
        const QString &statement;
        QList<QVariantList> &rows;
    } tagTables[] = {{kSelectTags, contents.tags}, {kSelectLinks, contents.links}};
    for (const auto &table : tagTables) {
        QSqlQuery query(db);
        if (!query.prepare(table.statement))
            continue;
        if (!query.exec() || !readRows(query, table.rows)) {
            if (error)
                *error = query.lastError().text();
            return std::nullopt;
        }
    }
    return contents;
}

std::optional<PackContents> readPackFile(const QString &path, QString *error)
{
    const ScopedConnection pack(kImportConnection, path, ScopedConnection::Access::ReadOnly);
    if (!pack.isOpen()) {
        if (error)
            *error = pack.errorText();
        return std::nullopt;
    }
    return readPackContents(pack.database(), error);
}

bool writePackFile(const QString &path, const PackContents &contents, QString *error)
{
    return writeFileSafely(
        path,
        [&contents](const QString &temporary, QString *writeError) {
            const ScopedConnection pack(kExportConnection, temporary, ScopedConnection::Access::ReadWrite);
            if (!pack.isOpen()) {
                if (writeError)
                    *writeError = pack.errorText();
                return false;
            }
            return writeContents(pack.database(), contents, writeError);
        },
        error);
}

static PackMerge mergeRows(const QSqlDatabase &db, const PackContents &pack, bool append)
{
    PackMerge merge;
    {
        QSqlQuery insert(db);
        insert.prepare(kInsertPersona);
        // Prepared once for the whole pack: a pack holds thousands of personas.
        QSqlQuery known(db);
        known.prepare(kCountPersonasWithUuid);
        for (const QVariantList &persona : pack.personas) {
            if (append) {
                known.bindValue(0, persona.at(0).toString());
                if (known.exec() && known.next() && known.value(0).toInt() > 0) {
                    ++merge.present;
                    continue;
                }
                known.finish();
            }
            for (int i = 0; i < persona.size(); ++i)
                insert.bindValue(i, persona.at(i));
            if (insert.exec())
                ++merge.added;
            else
                qWarning() << insert.lastError().text();
        }
    }
    if (!hasTable(db, QStringLiteral("tags")))
        return merge;

    const QHash<qint64, qint64> tagIds = mergeTags(db, pack.tags);
    // Outcomes are ignored on purpose: a link the project already has stays single.
    QSqlQuery link(db);
    link.prepare(kInsertLinkIfNew);
    for (const QVariantList &row : pack.links) {
        const QVariant &packTag = row.at(1);
        QVariant tag;
        if (!packTag.isNull() && tagIds.contains(packTag.toLongLong()))
            tag = tagIds.value(packTag.toLongLong());
        else if (!tagIdTaken(db, packTag))
            tag = packTag; // names no tag, in the pack as in the project
        else
            continue; // would name an unrelated project tag
        link.bindValue(0, row.at(0));
        link.bindValue(1, tag);
        link.exec();
    }
    return merge;
}

PackMerge mergePackContents(const QSqlDatabase &db, const PackContents &pack, bool append)
{
    // One transaction for the thousands of rows of a pack: nothing else runs
    // on the connection meanwhile, and a failing row still fails alone, as
    // SQLite undoes only the failing statement.
    QSqlDatabase connection(db);
    const bool batched = connection.transaction();
    const PackMerge merge = mergeRows(db, pack, append);
    if (batched && !connection.commit())
        qWarning() << connection.lastError().text();
    return merge;
}
