#include "survey/surveyrunner.h"

#include "app/mainwindow.h"
#include "app/testmode.h"
#include "questionnaire/answertypes.h"
#include "questionnaire/boilerplate.h"
#include "results/answertext.h"
#include "survey/answerformat.h"
#include "survey/answerparser.h"
#include "survey/chatlogwindow.h"
#include "survey/chatrequester.h"
#include "survey/requestmessages.h"
#include "survey/servicerejection.h"

#include <QDebug>
#include <QJsonDocument>

namespace {

const auto kTestReply = QStringLiteral("test response");

// A type unknown to this version is named as stored.
QString shownTypeName(const QString &stored)
{
    const std::optional<AnswerType> type = fromStored(stored);
    return type ? displayName(*type) : stored;
}

} // namespace

SurveyRunner::SurveyRunner(MainWindow *window, const QSqlDatabase &db, ChatLogWindow *chatLog,
                           QObject *parent)
    : QObject(parent), window(window), db(db), chatLog(chatLog)
{
    if (chatLog) {
        connect(chatLog, &QObject::destroyed, this,
                [] { qInfo("ChatLogWindow destroyed; logging disabled"); });
    }
}

void SurveyRunner::start()
{
    if (!db.isOpen()) {
        finish();
        return;
    }

    // A query that fails leaves its list empty; the run then has less to do.
    personaItems = readSurveyPersonas(db);
    questionItems = readSurveyQuestions(db);
    // A condition that cannot be honoured is reported once per run; its question is asked always.
    QStringList problems;
    conditions = readAskConditions(db, &problems);
    for (const QString &problem : problems)
        qWarning().noquote() << "condition ignored:" << problem;
    if (const std::optional<Boilerplate> texts = readBoilerplate(db)) {
        preamble = texts->preamble;
        postamble = texts->postamble;
    }

    if (chatLog)
        chatLog->show();

    personaIndex = 0;
    questionIndex = 0;
    walk = QuestionWalk(int(questionItems.size()));
    askNext();
}

void SurveyRunner::askNext()
{
    if (done)
        return;
    // In test mode and without a key the outcome arrives inside the request,
    // so the slots call back in here; the loop below takes their next pair.
    if (asking) {
        nextPending = true;
        return;
    }

    asking = true;
    do {
        nextPending = false;
        if (!findUnansweredPair()) {
            asking = false;
            finish();
            return;
        }
        askCurrentPair();
    } while (nextPending && !done);
    asking = false;
}

bool SurveyRunner::findUnansweredPair()
{
    while (personaIndex < personaItems.size()) {
        const QString uuid = personaItems.at(personaIndex).uuid;
        // A pair whose count cannot be read is left for a later run.
        const auto unanswered = [this, &uuid](int question) {
            const std::optional<bool> answered =
                hasResponse(db, uuid, questionItems.at(question).question_id);
            return answered && !*answered;
        };
        const int question =
            walk.next(unanswered, [this, &uuid](int question) { return decidePair(uuid, question); });
        if (question >= 0) {
            questionIndex = question;
            return true;
        }
        ++personaIndex;
        questionIndex = 0;
        walk = QuestionWalk(int(questionItems.size()));
    }
    return false;
}

AskDecision SurveyRunner::decidePair(const QString &personaUuid, int question) const
{
    const int questionId = questionItems.at(question).question_id;
    if (!conditions.isConditional(questionId))
        return AskDecision::Ask;
    return conditions.decide(questionId, [this, &personaUuid](int dependency) -> std::optional<QString> {
        const AnswerText answer = latestAnswerText(db, personaUuid, dependency);
        return answer.recorded ? std::optional<QString>(answer.answer) : std::nullopt;
    });
}

void SurveyRunner::askCurrentPair()
{
    const PersonaItem &persona = personaItems.at(personaIndex);
    const QuestionItem &question = questionItems.at(questionIndex);

    const QString system = systemText(preamble, persona.system_prompt, persona.attributes, postamble);
    QJsonArray messages = buildMessages(
        db, system, persona.uuid, questionMessage(question.prompt, question.answer_type, question.labels));

    if (chatLog)
        logLine(QStringLiteral("-> ") +
                QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact)));

    if (isTestMode()) {
        handleAnswer(kTestReply);
        return;
    }

    requester = new ChatRequester(this);
    connect(requester, &ChatRequester::responseReceived, this, &SurveyRunner::handleAnswer);
    connect(requester, &ChatRequester::requestFailed, this, &SurveyRunner::handleError);
    // Said once, before the failure itself, so the user sees which service cannot take which question.
    connect(requester, &ChatRequester::requestRejected, this,
            [this, service = requester->serviceName(),
             type = shownTypeName(question.answer_type)](const QString &parameter, const QString &message) {
                const QString line = rejectionLine(service, parameter, type, message);
                logLine(QStringLiteral("! ") + line);
                qWarning().noquote() << line;
            });
    connect(requester, &ChatRequester::responseFormatRejected, this, &SurveyRunner::handleFormatRejected);
    // The guarded pointer clears itself when the requester goes. A handler that
    // nulls it would, for a requester deleted after its reply, clear the pointer
    // to the next one already in flight.
    if (chatLog) {
        ChatLogWindow *log = chatLog;
        connect(requester, &ChatRequester::requestSent, log,
                [log](const QString &payload) { log->appendLine(QStringLiteral("-> ") + payload); });
        connect(requester, &ChatRequester::rawResponse, log,
                [log](const QString &payload) { log->appendLine(QStringLiteral("<- ") + payload); });
    }

    const QString model = modelForQuestion(question.judge_question);
    const AnswerFormat format = chooseAnswerFormat(question.answer_type, question.labels,
                                                   question.reasoning_required, jsonObjectOnly);
    messages = withJsonMention(messages, format.responseFormat, question.reasoning_required);

    // A negative temperature leaves it out of the request.
    requester->sendRequest(messages, model, format.tools, format.toolChoice, format.responseFormat, -1);
}

void SurveyRunner::handleAnswer(const QString &text)
{
    requester = nullptr;
    if (done || personaIndex >= personaItems.size() || questionIndex >= questionItems.size())
        return; // no pair is being asked

    logLine(QStringLiteral("<- ") + text);

    const PersonaItem &persona = personaItems.at(personaIndex);
    const QuestionItem &question = questionItems.at(questionIndex);
    const ParsedAnswer answer = parseAnswer(text, question.answer_type);

    QString error;
    if (!insertResponse(db, persona.uuid, question.question_id, answer, &error))
        qWarning() << "insert failed" << error;
    else
        walk.answerRecorded();

    if (window) {
        window->loadResults();
        window->markDirty();
    }

    ++questionIndex;
    askNext();
}

void SurveyRunner::handleError(const QString &err)
{
    requester = nullptr;
    if (done || personaIndex >= personaItems.size() || questionIndex >= questionItems.size())
        return; // no pair is being asked

    logLine(QStringLiteral("! ") + err);
    qWarning() << "survey error:" << err;

    ++questionIndex;
    askNext();
}

void SurveyRunner::handleFormatRejected(const QString &err)
{
    if (jsonObjectOnly) {
        handleError(err);
        return;
    }
    requester = nullptr;
    if (done || personaIndex >= personaItems.size() || questionIndex >= questionItems.size())
        return; // no pair is being asked

    jsonObjectOnly = true;
    const QString note = QStringLiteral("The service refused the json_schema response format; asking for "
                                        "json_object for the rest of this run");
    logLine(note);
    qInfo().noquote() << note;
    askCurrentPair();
}

void SurveyRunner::stop()
{
    if (done)
        return;
    if (ChatRequester *inFlight = requester) {
        requester = nullptr;
        // Cut off from every receiver first, so whatever part of the reply has
        // arrived reaches neither the slots nor the log; going, it aborts the transfer.
        inFlight->disconnect();
        inFlight->deleteLater();
    }
    finish();
}

void SurveyRunner::finish()
{
    done = true;
    // A finished run no longer reports the log window closing, and lets go of
    // the connection before its deferred deletion.
    if (chatLog)
        disconnect(chatLog, &QObject::destroyed, this, nullptr);
    db = QSqlDatabase();
    emit finished();
}

void SurveyRunner::logLine(const QString &line)
{
    if (chatLog)
        chatLog->appendLine(line);
}
