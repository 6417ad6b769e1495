#include "app/mainwindow.h"

#include "app/testmode.h"
#include "personas/packfile.h"
#include "personas/personastore.h"
#include "project/tables.h"

#include <QDebug>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace {

enum class ImportMode { Replace, Append, Cancel };

ImportMode askImportMode(QWidget *parent)
{
    QMessageBox box(QMessageBox::Question, MainWindow::tr("Import Persona Pack"),
                    MainWindow::tr("Personas already exist in this project. Replace them or append?"),
                    QMessageBox::Cancel, parent);
    QPushButton *replace = box.addButton(MainWindow::tr("Replace"), QMessageBox::AcceptRole);
    QPushButton *append = box.addButton(MainWindow::tr("Append"), QMessageBox::AcceptRole);
    box.exec();
    if (box.clickedButton() == replace)
        return ImportMode::Replace;
    if (box.clickedButton() == append)
        return ImportMode::Append;
    return ImportMode::Cancel;
}

} // namespace

void MainWindow::onImport()
{
    if (isTestMode()) {
        emit importRequested(QString());
        return;
    }
    const QString path = QFileDialog::getOpenFileName(this, tr("Open Persona Pack"), QString(),
                                                      tr("Persona Pack (*.ppack);;All Files (*)"));
    if (path.isEmpty())
        return;
    emit importRequested(path);
    importPack(path);
}

void MainWindow::importPack(const QString &path)
{
    if (!projectDb.isOpen())
        return;

    ImportMode mode = ImportMode::Append;
    if (!isTestMode() && personaCount(projectDb) > 0) {
        mode = askImportMode(this);
        if (mode == ImportMode::Cancel)
            return;
    }

    // The whole pack is read before anything is deleted, so a file that is
    // no pack leaves the project as it was.
    QString error;
    const auto pack = readPackFile(path, &error);
    if (!pack) {
        qWarning() << "failed to open pack" << error;
        return;
    }
    if (mode == ImportMode::Replace)
        clearPersonaTables(projectDb);
    mergePackContents(projectDb, *pack, mode == ImportMode::Append);

    loadProject();
    dirty = true;
}
