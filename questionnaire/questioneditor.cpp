#include "app/mainwindow.h"

// STUB: replaced by the owning subsystem.
void MainWindow::editQuestion(int) {}
