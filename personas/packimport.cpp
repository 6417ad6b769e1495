#include "app/mainwindow.h"

// STUB: replaced by the owning subsystem.
void MainWindow::onImport() {}
void MainWindow::importPack(const QString &) {}
