#include "app/mainwindow.h"

// STUB: replaced by the owning subsystem.
void MainWindow::loadQuestions() {}
void MainWindow::insertQuestion(const QString &, const QString &, bool, const QString &) {}
void MainWindow::updateQuestion(int, const QString &, const QString &, bool, const QString &) {}
void MainWindow::deleteQuestion() {}
void MainWindow::moveQuestionUp() {}
void MainWindow::moveQuestionDown() {}
