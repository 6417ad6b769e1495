#include "results/conversationview.h"

#include "app/mainwindow.h"
#include "results/answertext.h"

#include <QComboBox>
#include <QPair>
#include <QPlainTextEdit>
#include <QSqlQuery>
#include <QVariant>
#include <QVector>

namespace {

const auto kSelectPersonaText =
    QStringLiteral("SELECT system_prompt,attributes FROM personas WHERE uuid=?");
const auto kSelectQuestions =
    QStringLiteral("SELECT question_id,prompt FROM questions ORDER BY order_num");

// A failed or empty lookup gives no persona text.
QString personaText(const QSqlDatabase &db, const QString &personaUuid)
{
    QSqlQuery query(db);
    if (!query.prepare(kSelectPersonaText))
        return QString();
    query.addBindValue(personaUuid);
    if (!query.exec() || !query.next())
        return QString();
    const QString systemPrompt = query.value(0).toString();
    return systemPrompt.isEmpty() ? query.value(1).toString() : systemPrompt;
}

QString systemText(const QSqlDatabase &db, const QString &personaUuid, const QString &preamble,
                   const QString &postamble)
{
    QString text = preamble;
    if (!text.isEmpty())
        text += QLatin1Char('\n');
    text += personaText(db, personaUuid);
    if (!postamble.isEmpty())
        text += QLatin1Char('\n') + postamble;
    return text;
}

} // namespace

QString conversationTranscript(const QSqlDatabase &db, const QString &personaUuid,
                               int chosenQuestionId, const QString &preamble,
                               const QString &postamble)
{
    const QString system = systemText(db, personaUuid, preamble, postamble);

    // Read the questions first so no statement is left stepping while the
    // answers are looked up.
    QVector<QPair<int, QString>> questions;
    {
        QSqlQuery query(db);
        if (query.exec(kSelectQuestions)) {
            while (query.next())
                questions.append({query.value(0).toInt(), query.value(1).toString()});
        }
    }

    QVector<QPair<QString, QString>> exchanges;
    QString pending;
    for (const auto &[questionId, prompt] : questions) {
        const QString answer = latestAnswerText(db, personaUuid, questionId).answer;
        if (questionId == chosenQuestionId) {
            if (!answer.isEmpty())
                exchanges.append({prompt, answer});
            else
                pending = prompt;
            break;
        }
        if (!answer.isEmpty())
            exchanges.append({prompt, answer});
    }

    QString text = system;
    if (!text.isEmpty())
        text += QLatin1Char('\n');
    for (const auto &[question, answer] : exchanges)
        text += QLatin1String("Q: ") + question + QLatin1String("\nA: ") + answer + QLatin1Char('\n');
    if (!pending.isEmpty())
        text += QLatin1String("Q: ") + pending + QLatin1String("\nA: (pending)\n");
    return text.trimmed();
}

void MainWindow::showConversation()
{
    if (!projectDb.isOpen())
        return;

    const QString personaUuid = conversationPersonaCombo->currentData().toString();
    const int questionId = conversationQuestionCombo->currentData().toInt();
    conversationView->setPlainText(conversationTranscript(projectDb, personaUuid, questionId,
                                                          preambleEdit->toPlainText(),
                                                          postambleEdit->toPlainText()));
}
