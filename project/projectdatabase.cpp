#include "app/mainwindow.h"

#include "project/schema.h"
#include "project/tables.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlTableModel>
#include <QTableView>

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

    // The boilerplate load step of loadProject puts the default row in.
    currentProjectPath.clear();
    loadProject();
    dirty = false;
}

void MainWindow::clearProjectTables()
{
    if (projectDb.isOpen())
        ::clearProjectTables(projectDb);
}
