#include "app/mainwindow.h"

#include "project/schema.h"
#include "questionnaire/boilerplate.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QTableView>

namespace {


struct TableClear
{
    const char *table;
    const char *statement;
};

// Children before parents, so the rows go in an order that references allow.
const TableClear kClearOrder[] = {
    {"responses", "DELETE FROM responses"},
    {"persona_tags", "DELETE FROM persona_tags"},
    {"tags", "DELETE FROM tags"},
    {"question_attachments", "DELETE FROM question_attachments"},
    {"questions", "DELETE FROM questions"},
    {"personas", "DELETE FROM personas"},
    {"boilerplate", "DELETE FROM boilerplate"},
    {"metadata", "DELETE FROM metadata"},
};

} // namespace

void MainWindow::newProject()
{
    if (questionModel) {
        delete questionModel;
        questionModel = nullptr;
        if (questionView)
            questionView->setModel(nullptr);
    }

    if (!projectDb.isOpen()) {
        if (!openProjectDatabase(projectDb, true)) {
            qWarning() << "failed to create in-memory project" << projectDb.lastError().text();
            return;
        }
    } else {
        clearProjectTables();
    }

    // Without a schema the insert simply fails, unreported.
    insertDefaultBoilerplate(projectDb);

    currentProjectPath.clear();
    loadProject();
    dirty = false;
}

void MainWindow::clearProjectTables()
{
    if (!projectDb.isOpen())
        return;

    const QStringList tables = projectDb.tables(QSql::Tables);
    QSqlQuery query(projectDb);
    for (const TableClear &clear : kClearOrder) {
        if (tables.contains(QLatin1String(clear.table)))
            query.exec(QLatin1String(clear.statement));
    }
    if (tables.contains(QStringLiteral("sqlite_sequence")))
        query.exec(QStringLiteral("DELETE FROM sqlite_sequence"));
}
