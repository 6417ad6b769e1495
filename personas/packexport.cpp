#include "app/mainwindow.h"

// STUB: replaced by the owning subsystem.
void MainWindow::exportPack() {}
bool MainWindow::exportPackToFile(const QString &) { return false; }
