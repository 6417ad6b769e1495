#include "survey/surveyrunner.h"

#include "app/mainwindow.h"
#include "app/testmode.h"
#include "questionnaire/boilerplate.h"
#include "survey/answerformat.h"
#include "survey/answerparser.h"
#include "survey/chatlogwindow.h"
#include "survey/chatrequester.h"
#include "survey/requestmessages.h"

#include <QDebug>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

const auto kSelectPersonas =
    QStringLiteral("SELECT uuid,name,system_prompt,attributes FROM personas ORDER BY name");
const auto kSelectQuestions =
    QStringLiteral("SELECT question_id,prompt,judge_question,answer_type,labels,reasoning_required "
                   "FROM questions ORDER BY order_num");
const auto kCountResponses =
    QStringLiteral("SELECT COUNT(*) FROM responses WHERE persona_uuid=? AND question_id=?");
const auto kInsertResponse = QStringLiteral(
    "INSERT INTO responses (persona_uuid, question_id, text_answer, numeric_answer, json_answer, "
    "created_at) VALUES (?,?,?,?,?,CURRENT_TIMESTAMP)");

const auto kTestReply = QStringLiteral("test response");

// A text with a value is stored as text even when empty; Qt binds a null
// QString as NULL, which would lose an empty answer.
QVariant bindableText(const std::optional<QString> &text)
{
    if (!text)
        return QVariant();
    return text->isNull() ? QVariant(QStringLiteral("")) : QVariant(*text);
}

QVariant bindableNumber(const std::optional<double> &number)
{
    return number ? QVariant(*number) : QVariant();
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
    personaItems.clear();
    questionItems.clear();
    {
        QSqlQuery query(db);
        if (query.exec(kSelectPersonas)) {
            while (query.next()) {
                personaItems.append({query.value(0).toString(), query.value(1).toString(),
                                     query.value(2).toString(), query.value(3).toString()});
            }
        }
    }
    {
        QSqlQuery query(db);
        if (query.exec(kSelectQuestions)) {
            while (query.next()) {
                questionItems.append({query.value(0).toInt(), query.value(1).toString(),
                                      query.value(2).toInt() != 0, query.value(3).toString(),
                                      query.value(4).toString(), query.value(5).toInt() != 0});
            }
        }
    }
    if (const std::optional<Boilerplate> texts = readBoilerplate(db)) {
        preamble = texts->preamble;
        postamble = texts->postamble;
    }

    if (chatLog)
        chatLog->show();

    personaIndex = 0;
    questionIndex = 0;
    askNext();
}

void SurveyRunner::askNext()
{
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
    } while (nextPending);
    asking = false;
}

bool SurveyRunner::findUnansweredPair()
{
    QSqlQuery query(db);
    query.prepare(kCountResponses);
    while (personaIndex < personaItems.size()) {
        if (questionIndex >= questionItems.size()) {
            questionIndex = 0;
            ++personaIndex;
            continue;
        }
        query.bindValue(0, personaItems.at(personaIndex).uuid);
        query.bindValue(1, questionItems.at(questionIndex).question_id);
        // A pair whose count cannot be read is left for a later run.
        if (query.exec() && query.next() && query.value(0).toInt() == 0)
            return true;
        ++questionIndex;
    }
    return false;
}

void SurveyRunner::askCurrentPair()
{
    const PersonaItem &persona = personaItems.at(personaIndex);
    const QuestionItem &question = questionItems.at(questionIndex);

    const QString system = systemText(preamble, persona.system_prompt, persona.attributes, postamble);
    QJsonArray messages = buildMessages(db, system, persona.uuid, question.prompt);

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
    const AnswerFormat format =
        chooseAnswerFormat(question.answer_type, question.labels, question.reasoning_required);
    messages = withJsonMention(messages, format.responseFormat, question.reasoning_required);

    // A negative temperature leaves it out of the request.
    requester->sendRequest(messages, model, format.tools, format.toolChoice, format.responseFormat, -1);
}

void SurveyRunner::handleAnswer(const QString &text)
{
    requester = nullptr;
    if (personaIndex >= personaItems.size() || questionIndex >= questionItems.size())
        return; // no pair is being asked

    logLine(QStringLiteral("<- ") + text);

    const PersonaItem &persona = personaItems.at(personaIndex);
    const QuestionItem &question = questionItems.at(questionIndex);
    const ParsedAnswer answer = parseAnswer(text, question.answer_type);

    QSqlQuery query(db);
    query.prepare(kInsertResponse);
    query.addBindValue(persona.uuid);
    query.addBindValue(question.question_id);
    query.addBindValue(bindableText(answer.text_answer));
    query.addBindValue(bindableNumber(answer.numeric_answer));
    query.addBindValue(bindableText(answer.json_answer));
    if (!query.exec())
        qWarning() << "insert failed" << query.lastError().text();
    query.finish();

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
    if (personaIndex >= personaItems.size() || questionIndex >= questionItems.size())
        return; // no pair is being asked

    logLine(QStringLiteral("! ") + err);
    qWarning() << "survey error:" << err;

    ++questionIndex;
    askNext();
}

void SurveyRunner::finish()
{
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
