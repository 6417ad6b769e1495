#include "app/mainwindow.h"

#include "app/testmode.h"
#include "project/failurereason.h"
#include "project/projectfilecopy.h"
#include "project/projectsummary.h"
#include "project/schema.h"
#include "survey/surveyrunner.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSqlError>
#include <QSqlTableModel>
#include <QTableView>

namespace {

QString projectFileFilter()
{
    return MainWindow::tr("Persona Project (*.pproj);;All Files (*)");
}

QString openFailure(const QString &path, const QString &error)
{
    if (isNotDatabaseError(error))
        return MainWindow::tr("%1 is not a Tolvane project").arg(displayName(path));
    // Opening a path where no file is creates an empty project there.
    const FileUse use = QFileInfo::exists(path) ? FileUse::Reading : FileUse::Writing;
    return failureMessage(QStringLiteral("open"), path, error, use);
}

QString openedMessage(const QString &path, const ProjectCounts &counts)
{
    return MainWindow::tr("Opened %1: %2, %3, %4")
        .arg(displayName(path),
             countText(counts.personas, QStringLiteral("persona"), QStringLiteral("personas")),
             countText(counts.questions, QStringLiteral("question"), QStringLiteral("questions")),
             countText(counts.answers, QStringLiteral("answer"), QStringLiteral("answers")));
}

} // namespace

void MainWindow::openProject()
{
    if (isTestMode())
        return;
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Open Project"), QString(), projectFileFilter());
    if (!path.isEmpty())
        openProjectFromFile(path);
}

bool MainWindow::openProjectFromFile(const QString &path)
{
    if (!mayDiscardChanges(tr("Open Project"), tr("Discard current changes and open another project?")))
        return false;
    // A run still asking would record its answers into the file's project.
    if (runner)
        runner->stop();

    if (!projectDb.isOpen()) {
        // A schema statement that fails is left unreported here: the file's
        // tables are copied over whatever the project holds.
        QString error;
        openProjectDatabase(projectDb, &error);
        if (!projectDb.isOpen()) {
            qWarning() << "failed to open memory db" << error;
            showFailure(openFailure(path, error));
            return false;
        }
    }

    // The question list keeps no statement open across a rollback.
    if (questionModel) {
        while (questionModel->canFetchMore())
            questionModel->fetchMore();
    }
    QString error;
    ProjectFileStep failedStep = ProjectFileStep::Check;
    if (!loadProjectFile(projectDb, path, &error, &failedStep)) {
        if (failedStep == ProjectFileStep::Attach)
            qWarning() << error;
        else
            qWarning() << "failed to open project" << error;
        showFailure(openFailure(path, error));
        return false;
    }

    if (questionModel) {
        delete questionModel;
        questionModel = nullptr;
        questionView->setModel(nullptr);
    }

    currentProjectPath = path;
    loadProject();
    // Last: reloading the boilerplate editors marks the project changed.
    dirty = false;
    showStatus(openedMessage(path, projectCounts(projectDb)));
    return true;
}

bool MainWindow::mayDiscardChanges(const QString &title, const QString &text)
{
    if (!dirty || isTestMode())
        return true;
    const auto answer =
        QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void MainWindow::saveProject()
{
    if (!currentProjectPath.isEmpty())
        saveProjectToFile(currentProjectPath);
    else
        saveProjectAs();
}

void MainWindow::saveProjectAs()
{
    if (isTestMode())
        return;
    const QString path =
        QFileDialog::getSaveFileName(this, tr("Save Project"), QString(), projectFileFilter());
    if (!path.isEmpty())
        saveProjectToFile(path);
}

bool MainWindow::saveProjectToFile(const QString &path)
{
    if (!projectDb.isOpen()) {
        showFailure(
            failureMessage(QStringLiteral("save"), path, projectDb.lastError().text(), FileUse::Writing));
        return false;
    }

    if (questionModel) {
        questionModel->submitAll();
        // A model with rows still to fetch keeps its statement stepping, and
        // VACUUM refuses to run while any statement on the connection does.
        while (questionModel->canFetchMore())
            questionModel->fetchMore();
    }

    QString error;
    if (!writeProjectFile(projectDb, path, &error)) {
        qWarning() << "vacuum into failed" << error;
        showFailure(failureMessage(QStringLiteral("save"), path, error, FileUse::Writing));
        return false;
    }

    currentProjectPath = path;
    if (questionModel)
        questionModel->select();
    else
        loadQuestions();
    dirty = false;
    showStatus(tr("Saved %1").arg(displayName(path)));
    return true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (dirty) {
        const auto answer =
            QMessageBox::question(this, tr("Unsaved Changes"), tr("You have unsaved changes. Quit anyway?"),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer == QMessageBox::No) {
            event->ignore();
            return;
        }
    }
    // A run going on would record answers into a window that is leaving.
    stopSurvey();
    event->accept();
}
