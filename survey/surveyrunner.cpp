#include "survey/surveyrunner.h"

#include "survey/chatlogwindow.h"
#include "survey/chatrequester.h"

// STUB: replaced by the survey engine.
SurveyRunner::SurveyRunner(MainWindow *window, const QSqlDatabase &db, ChatLogWindow *chatLog, QObject *parent)
    : QObject(parent), window(window), db(db), chatLog(chatLog) {}
void SurveyRunner::start() { emit finished(); }
void SurveyRunner::askNext() {}
void SurveyRunner::handleAnswer(const QString &) {}
void SurveyRunner::handleError(const QString &) {}
