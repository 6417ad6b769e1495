#include "app/mainwindow.h"

#include "app/testmode.h"
#include "personas/packfile.h"

#include <QFileDialog>

void MainWindow::exportPack()
{
    if (isTestMode())
        return;
    const QString path = QFileDialog::getSaveFileName(this, tr("Export Persona Pack"), QString(),
                                                      tr("Persona Pack (*.ppack);;All Files (*)"));
    if (path.isEmpty())
        return;
    exportPackToFile(path);
}

bool MainWindow::exportPackToFile(const QString &path)
{
    if (!projectDb.isOpen())
        return false;
    // A project whose personas cannot be read gives a pack without rows.
    const PackContents contents = readPackContents(projectDb).value_or(PackContents());
    return writePackFile(path, contents);
}
