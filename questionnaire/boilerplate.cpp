#include "questionnaire/boilerplate.h"

#include "app/mainwindow.h"
#include "project/tables.h"

#include <QPlainTextEdit>
#include <QSqlQuery>
#include <QVariant>

const char kDefaultPreamble[] = "Act as the following persona.";

namespace {

const auto kSelectBoilerplate = QStringLiteral("SELECT preamble, postamble FROM boilerplate LIMIT 1");
const auto kSelectPostamble = QStringLiteral("SELECT postamble FROM boilerplate LIMIT 1");
const auto kDeleteBoilerplate = QStringLiteral("DELETE FROM boilerplate");
const auto kInsertBoilerplate = QStringLiteral("INSERT INTO boilerplate (preamble, postamble) VALUES (?, ?)");
const auto kCreateBoilerplate = QStringLiteral("CREATE TABLE boilerplate (preamble TEXT, postamble TEXT)");
const auto kInsertDefaultBoilerplate = QStringLiteral(
    "INSERT INTO boilerplate (preamble, postamble) VALUES ('Act as the following persona.', '')");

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
    query.exec(kInsertDefaultBoilerplate);
}

void MainWindow::preambleChanged()
{
    if (!projectDb.isOpen())
        return;

    // Only the preamble changed: keep the postamble that is stored, which during
    // a reload is already the newly loaded one.
    QString storedPostamble;
    {
        QSqlQuery query(projectDb);
        if (query.exec(kSelectPostamble) && query.next())
            storedPostamble = query.value(0).toString();
    }
    writeBoilerplate(projectDb, preambleEdit->toPlainText(), storedPostamble);
    dirty = true;
}

void MainWindow::postambleChanged()
{
    if (!projectDb.isOpen())
        return;

    writeBoilerplate(projectDb, preambleEdit->toPlainText(), postambleEdit->toPlainText());
    dirty = true;
}

void MainWindow::loadBoilerplate()
{
    if (!hasTable(projectDb, QStringLiteral("boilerplate"))) {
        QSqlQuery query(projectDb);
        query.exec(kCreateBoilerplate);
        insertDefaultBoilerplate(projectDb);
    }

    const Boilerplate texts = readBoilerplate(projectDb).value_or(
        Boilerplate{QString::fromLatin1(kDefaultPreamble), QString()});
    // Setting the texts notifies the change handlers, which write the row back.
    if (preambleEdit)
        preambleEdit->setPlainText(texts.preamble);
    if (postambleEdit)
        postambleEdit->setPlainText(texts.postamble);
}
