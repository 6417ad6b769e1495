#include "app/mainwindow.h"

// STUB: replaced by the owning subsystem.
#include <QCloseEvent>
void MainWindow::openProject() {}
void MainWindow::saveProject() {}
void MainWindow::saveProjectAs() {}
bool MainWindow::openProjectFromFile(const QString &) { return false; }
bool MainWindow::saveProjectToFile(const QString &) { return false; }
void MainWindow::closeEvent(QCloseEvent *event) { event->accept(); }
