#include "app/mainwindow.h"

#include "project/schema.h"
#include "project/tables.h"
#include "survey/surveyrunner.h"

#include <QDebug>
#include <QSqlTableModel>
#include <QTableView>

void MainWindow::newProject()
{
    if (!mayDiscardChanges(tr("New Project"), tr("Discard current changes and start a new project?")))
        return;
    // A run still asking would record its answers into the new project.
    if (runner)
        runner->stop();

    if (questionModel) {
        delete questionModel;
        questionModel = nullptr;
        if (questionView)
            questionView->setModel(nullptr);
    }

    if (!projectDb.isOpen()) {
        QString error;
        if (!openProjectDatabase(projectDb, &error)) {
            if (!projectDb.isOpen()) {
                qWarning() << "failed to create in-memory project" << error;
                return;
            }
            // The project goes on with the tables that could be made.
            qWarning() << error;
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
