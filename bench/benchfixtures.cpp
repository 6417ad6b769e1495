/*
 * Generates a panel of made-up personas, tags, questions and answers in memory, then writes it to
 * a database through Qt SQL or directly through sqlite3. makePanel comes first, and its result
 * goes to fillProject or fillSqlite. Both expect the tables to exist, which createProjectSchema
 * arranges for a raw connection, and to be empty, because tag ids are written from 1 and the
 * answers assume question ids from 1.
 */
#include "benchfixtures.h"

#include "project/schema.h"

#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <sqlite3.h>

#include <cstdio>

namespace {

// makePanel appends the persona's number, so the stored narratives differ from one another.
const char kNarrative[] =
    "Lives in a mid-sized town, works shifts at the regional hospital, two children, "
    "cycles to work when the weather allows, reads the local paper and distrusts adverts.";

} // namespace

// The uuids are random, so two calls with equal arguments give different panels. To compare two
// databases row by row, fill both from the same Panel.
Panel makePanel(int personas, int tags, int linksPerPersona, int questions, bool answered)
{
    Panel panel;
    panel.personas.reserve(size_t(personas));
    for (int i = 0; i < personas; ++i) {
        // Padding to six digits makes text order equal number order up to 999999: persona 42
        // becomes "Persona 000042".
        panel.personas.push_back({QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1(),
                                  QByteArray("Persona ") + QByteArray::number(i).rightJustified(6, '0'),
                                  QByteArray(kNarrative) + " #" + QByteArray::number(i),
                                  "2026-12-01T10:00:00.000", "2026-12-01 09:00:00"});
    }
    // Tag 3 becomes "tag03". The names keep the same length up to 100 tags.
    for (int t = 0; t < tags; ++t)
        panel.tags.push_back("tag" + QByteArray::number(t).rightJustified(2, '0'));
    if (tags > 0) {
        for (int i = 0; i < personas; ++i) {
            // Steps of 7 spread a persona's links over the tags, and the final 1 turns an index
            // into a tag id. With 10 tags, persona 3 gets tags 4, 1 and 8. The tags of one persona
            // are distinct as long as the tag count is not a multiple of 7. A persona gets no more
            // links than there are tags.
            for (int k = 0; k < linksPerPersona && k < tags; ++k)
                panel.links.emplace_back(i, (i + k * 7) % tags + 1);
        }
    }
    for (int q = 0; q < questions; ++q)
        panel.questions.push_back("Question number " + QByteArray::number(q + 1) + "?");
    // Just a flag: the answer texts are made by the fill functions while they write.
    panel.answered = answered;
    return panel;
}

// One query object is prepared anew for each table, and the inserts share one transaction, which
// spares a commit per row. Links come after the personas and tags they refer to, and answers after
// the questions.
void fillProject(const QSqlDatabase &db, const Panel &panel)
{
    QSqlQuery query(db);
    query.exec(QStringLiteral("BEGIN"));
    query.prepare(QStringLiteral("INSERT INTO personas (uuid,name,attributes,created_at,modified_at) "
                                 "VALUES (?,?,?,?,?)"));
    for (const PanelPersona &p : panel.personas) {
        // Values are bound by position, so the calls must follow the column order of the
        // statement. After exec the next addBindValue starts at the first placeholder again.
        query.addBindValue(QString::fromLatin1(p.uuid));
        query.addBindValue(QString::fromLatin1(p.name));
        query.addBindValue(QString::fromLatin1(p.attributes));
        query.addBindValue(QString::fromLatin1(p.created));
        query.addBindValue(QString::fromLatin1(p.modified));
        query.exec();
    }
    query.prepare(QStringLiteral("INSERT INTO tags (id,name) VALUES (?,?)"));
    for (size_t t = 0; t < panel.tags.size(); ++t) {
        // The id is written explicitly, because the links already hold index + 1 as the tag id.
        query.addBindValue(int(t + 1));
        query.addBindValue(QString::fromLatin1(panel.tags[t]));
        query.exec();
    }
    query.prepare(QStringLiteral("INSERT INTO persona_tags (persona_uuid,tag_id) VALUES (?,?)"));
    for (const auto &[persona, tag] : panel.links) {
        query.addBindValue(QString::fromLatin1(panel.personas[size_t(persona)].uuid));
        query.addBindValue(tag);
        query.exec();
    }
    query.prepare(QStringLiteral(
        "INSERT INTO questions (order_num,prompt,answer_type,labels,reasoning_required,judge_question,"
        "ask_when,serial,created_at,modified_at) VALUES (?,?,'text','[]',0,0,'always',1,"
        "CURRENT_TIMESTAMP,CURRENT_TIMESTAMP)"));
    // question_id is left to the database, yet the answers below use q + 1. That fits when the
    // table numbers its rows from 1 in the order of insertion.
    for (size_t q = 0; q < panel.questions.size(); ++q) {
        query.addBindValue(int(q + 1));
        query.addBindValue(QString::fromLatin1(panel.questions[q]));
        query.exec();
    }
    if (panel.answered) {
        query.prepare(
            QStringLiteral("INSERT INTO responses (persona_uuid,question_id,text_answer,json_answer,"
                           "created_at) VALUES (?,?,?,?,CURRENT_TIMESTAMP)"));
        for (const PanelPersona &p : panel.personas) {
            // Writes one row per pair, so 1000 personas and 20 questions give 20000 answers. The
            // text counts from 0 while the id counts from 1: question 1 is answered "answer 0".
            for (size_t q = 0; q < panel.questions.size(); ++q) {
                query.addBindValue(QString::fromLatin1(p.uuid));
                query.addBindValue(int(q + 1));
                query.addBindValue(QStringLiteral("answer %1").arg(q));
                query.addBindValue(
                    QStringLiteral("{\"answer\":\"answer %1\",\"reasoning\":\"because\"}").arg(q));
                query.exec();
            }
        }
    }
    query.exec(QStringLiteral("COMMIT"));
}

// On failure prints the statement with SQLite's message and returns false. The message is
// allocated by SQLite, so it is released with sqlite3_free.
bool execSqlite(sqlite3 *db, const char *sql)
{
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s: %s\n", sql, error ? error : "?");
        sqlite3_free(error);
        return false;
    }
    return true;
}

// A statement that fails is reported by execSqlite, and the loop goes on with the next one.
void createProjectSchema(sqlite3 *db)
{
    for (const QString &statement : schemaStatements())
        execSqlite(db, statement.toUtf8().constData());
}

// The single stmt pointer serves one table after another, so it is finalized before each new
// prepare; otherwise the earlier statement would leak. Parameter numbers start at 1.
void fillSqlite(sqlite3 *db, const Panel &panel)
{
    execSqlite(db, "BEGIN");
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO personas (uuid,name,attributes,created_at,modified_at) VALUES (?,?,?,?,?)", -1,
        &stmt, nullptr);
    for (const PanelPersona &p : panel.personas) {
        // SQLITE_STATIC makes SQLite use the bytes in place without copying, so the panel must
        // stay unchanged until the statement is finalized.
        sqlite3_bind_text(stmt, 1, p.uuid.constData(), int(p.uuid.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, p.name.constData(), int(p.name.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, p.attributes.constData(), int(p.attributes.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 4, p.created.constData(), int(p.created.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 5, p.modified.constData(), int(p.modified.size()), SQLITE_STATIC);
        sqlite3_step(stmt);
        // A stepped statement must be reset before it can be bound again. Reset keeps the old
        // bindings, and the next pass overwrites them.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db, "INSERT INTO tags (id,name) VALUES (?,?)", -1, &stmt, nullptr);
    for (size_t t = 0; t < panel.tags.size(); ++t) {
        sqlite3_bind_int(stmt, 1, int(t + 1));
        sqlite3_bind_text(stmt, 2, panel.tags[t].constData(), int(panel.tags[t].size()), SQLITE_STATIC);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db, "INSERT INTO persona_tags (persona_uuid,tag_id) VALUES (?,?)", -1, &stmt, nullptr);
    for (const auto &[persona, tag] : panel.links) {
        const QByteArray &uuid = panel.personas[size_t(persona)].uuid;
        sqlite3_bind_text(stmt, 1, uuid.constData(), int(uuid.size()), SQLITE_STATIC);
        sqlite3_bind_int(stmt, 2, tag);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    if (!panel.questions.empty()) {
        // Names four columns and leaves the others to the table definition, whereas fillProject
        // writes more of them itself.
        sqlite3_prepare_v2(
            db, "INSERT INTO questions (order_num,prompt,answer_type,labels) VALUES (?,?,'text','[]')", -1,
            &stmt, nullptr);
        for (size_t q = 0; q < panel.questions.size(); ++q) {
            sqlite3_bind_int(stmt, 1, int(q + 1));
            sqlite3_bind_text(stmt, 2, panel.questions[q].constData(), int(panel.questions[q].size()),
                              SQLITE_STATIC);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
    }
    if (panel.answered) {
        sqlite3_prepare_v2(
            db,
            "INSERT INTO responses (persona_uuid,question_id,text_answer,json_answer,created_at) "
            "VALUES (?,?,?,?,CURRENT_TIMESTAMP)",
            -1, &stmt, nullptr);
        for (const PanelPersona &p : panel.personas) {
            for (size_t q = 0; q < panel.questions.size(); ++q) {
                // Builds the same strings as fillProject, "answer 0" for the first question. They
                // contain no quotes, so the JSON needs no escaping.
                const QByteArray text = "answer " + QByteArray::number(qulonglong(q));
                const QByteArray json = "{\"answer\":\"" + text + "\",\"reasoning\":\"because\"}";
                sqlite3_bind_text(stmt, 1, p.uuid.constData(), int(p.uuid.size()), SQLITE_STATIC);
                sqlite3_bind_int(stmt, 2, int(q + 1));
                // text and json end with this pass while their bindings outlast the reset, so
                // SQLite is told to take its own copies.
                sqlite3_bind_text(stmt, 3, text.constData(), int(text.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt, 4, json.constData(), int(json.size()), SQLITE_TRANSIENT);
                sqlite3_step(stmt);
                sqlite3_reset(stmt);
            }
        }
        sqlite3_finalize(stmt);
    }
    execSqlite(db, "COMMIT");
}
