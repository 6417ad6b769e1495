#pragma once

#include "questionnaire/askconditions.h"
#include "survey/questionwalk.h"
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
    // Ends the run at once: the request in flight is let go unread, nothing
    // more is asked or recorded, and finished() is emitted (once, as always).
    void stop();

signals:
    void finished();

public slots:
    void handleAnswer(const QString &text);
    void handleError(const QString &err);
    // The service refused the JSON schema form: the same pair is asked once
    // more with the bare JSON form, and so is every later one of this run.
    void handleFormatRejected(const QString &err);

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

    AskConditions conditions;
    // The current persona's way through the questions.
    QuestionWalk walk;

    // Moves the indices to the next pair without a response that its condition
    // lets be asked; false when none is left.
    bool findUnansweredPair();
    // Whether the persona is asked question i of the run now.
    AskDecision decidePair(const QString &personaUuid, int question) const;
    // Builds and sends the request of the pair the indices name.
    void askCurrentPair();
    void logLine(const QString &line);
    void finish();

    // Set once finished() has been emitted; a reply that still arrives then
    // belongs to no run and is dropped.
    bool done = false;
    // Set once the service refused a JSON schema response format.
    bool jsonObjectOnly = false;

    // Set while askNext() runs its loop; a reply that arrives inside it asks for
    // the next pair through nextPending instead of recursing.
    bool asking = false;
    bool nextPending = false;
};
