#include "survey/requestmessages.h"

#include <QSqlQuery>
#include <QVariant>

namespace {

const auto kSelectHistory = QStringLiteral(
    "SELECT q.prompt,r.text_answer FROM responses r JOIN questions q ON r.question_id=q.question_id "
    "WHERE r.persona_uuid=? AND q.judge_question=0 ORDER BY r.created_at");

} // namespace

QJsonObject chatMessage(const QString &role, const QString &content)
{
    return QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

QString systemText(const QString &preamble, const QString &systemPrompt, const QString &attributes,
                   const QString &postamble)
{
    QString text;
    if (!preamble.isEmpty())
        text += preamble + QLatin1Char('\n');
    // The two persona texts are never combined.
    text += systemPrompt.isEmpty() ? attributes : systemPrompt;
    if (!postamble.isEmpty()) {
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += postamble;
    }
    return text.trimmed();
}

QJsonArray historyMessages(const QSqlDatabase &db, const QString &personaUuid)
{
    QJsonArray messages;
    QSqlQuery query(db);
    query.prepare(kSelectHistory);
    query.addBindValue(personaUuid);
    if (!query.exec())
        return messages;
    while (query.next()) {
        messages.append(chatMessage(QStringLiteral("user"), query.value(0).toString()));
        // A number-only answer has no text and is sent as an empty turn.
        messages.append(chatMessage(QStringLiteral("assistant"), query.value(1).toString()));
    }
    return messages;
}

QJsonArray buildMessages(const QSqlDatabase &db, const QString &system, const QString &personaUuid,
                         const QString &prompt)
{
    QJsonArray messages;
    if (!system.isEmpty())
        messages.append(chatMessage(QStringLiteral("system"), system));
    for (const QJsonValue &message : historyMessages(db, personaUuid))
        messages.append(message);
    messages.append(chatMessage(QStringLiteral("user"), prompt));
    return messages;
}
