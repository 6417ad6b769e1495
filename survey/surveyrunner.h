#pragma once

#include "survey/responsestore.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QString>

class ChatLogWindow;
class ChatRequester;
class MainWindow;

// One survey run: asks every unanswered persona and question pair in turn.
class SurveyRunner : public QObject
{
    Q_OBJECT

public:
    SurveyRunner(MainWindow *window, const QSqlDatabase &db, ChatLogWindow *chatLog,
                 QObject *parent = nullptr);

    void start();
    void askNext();

signals:
    void finished();

public slots:
    void handleAnswer(const QString &text);
    void handleError(const QString &err);

private:
    QList<PersonaItem> personaItems;
    QList<QuestionItem> questionItems;
    qint32 personaIndex = 0;
    qint32 questionIndex = 0;
    MainWindow *window = nullptr;
    QSqlDatabase db;
    QPointer<ChatRequester> requester;
    QPointer<ChatLogWindow> chatLog;
    QString preamble;
    QString postamble;

    // Moves the indices to the next pair without a response; false when none is left.
    bool findUnansweredPair();
    // Builds and sends the request of the pair the indices name.
    void askCurrentPair();
    void logLine(const QString &line);
    void finish();

    // Set while askNext() runs its loop; a reply that arrives inside it asks for
    // the next pair through nextPending instead of recursing.
    bool asking = false;
    bool nextPending = false;
};
