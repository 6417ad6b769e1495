#include "questionnaire/boilerplate.h"

#include "project/tables.h"

#include <QSqlQuery>
#include <QVariant>

const char kDefaultPreamble[] = "Act as the following persona.";

namespace {

const auto kSelectBoilerplate = QStringLiteral("SELECT preamble, postamble FROM boilerplate LIMIT 1");
const auto kSelectPostamble = QStringLiteral("SELECT postamble FROM boilerplate LIMIT 1");
const auto kDeleteBoilerplate = QStringLiteral("DELETE FROM boilerplate");
const auto kInsertBoilerplate = QStringLiteral("INSERT INTO boilerplate (preamble, postamble) VALUES (?, ?)");
const auto kCreateBoilerplate = QStringLiteral("CREATE TABLE boilerplate (preamble TEXT, postamble TEXT)");

} // namespace

// Boilerplate statements are written without examining their outcome: a failed
// write leaves the editors as the user typed them and the next change retries.

std::optional<Boilerplate> readBoilerplate(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(kSelectBoilerplate) || !query.next())
        return std::nullopt;
    return Boilerplate{query.value(0).toString(), query.value(1).toString()};
}

void writeBoilerplate(const QSqlDatabase &db, const QString &preamble, const QString &postamble)
{
    QSqlQuery query(db);
    query.prepare(kDeleteBoilerplate);
    query.exec();
    query.prepare(kInsertBoilerplate);
    query.addBindValue(preamble);
    query.addBindValue(postamble);
    query.exec();
}

void insertDefaultBoilerplate(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    query.prepare(kInsertBoilerplate);
    query.addBindValue(QString::fromLatin1(kDefaultPreamble));
    query.addBindValue(QStringLiteral(""));
    query.exec();
}

QString readStoredPostamble(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (query.exec(kSelectPostamble) && query.next())
        return query.value(0).toString();
    return QString();
}

void ensureBoilerplateRow(const QSqlDatabase &db)
{
    if (!hasTable(db, QStringLiteral("boilerplate"))) {
        QSqlQuery query(db);
        query.exec(kCreateBoilerplate);
    }
    if (!readBoilerplate(db))
        insertDefaultBoilerplate(db);
}
