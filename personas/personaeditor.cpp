#include "app/mainwindow.h"

// STUB: replaced by the owning subsystem.
void MainWindow::editPersona(int, int) {}
void MainWindow::newPersona() {}
void MainWindow::insertPersona(const QString &, const QString &, const QString &) {}
void MainWindow::updatePersona(const QString &, const QString &, const QString &, const QString &) {}
void MainWindow::copyPersona() {}
void MainWindow::deletePersona() {}
void MainWindow::setPersonaTags(const QString &, const QStringList &) {}
