#include "survey/responsestore.h"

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

QList<PersonaItem> readSurveyPersonas(const QSqlDatabase &db)
{
    QList<PersonaItem> personas;
    QSqlQuery query(db);
    if (query.exec(kSelectPersonas)) {
        while (query.next()) {
            personas.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                             query.value(3).toString()});
        }
    }
    return personas;
}

QList<QuestionItem> readSurveyQuestions(const QSqlDatabase &db)
{
    QList<QuestionItem> questions;
    QSqlQuery query(db);
    if (query.exec(kSelectQuestions)) {
        while (query.next()) {
            questions.append({query.value(0).toInt(), query.value(1).toString(), query.value(2).toInt() != 0,
                              query.value(3).toString(), query.value(4).toString(),
                              query.value(5).toInt() != 0});
        }
    }
    return questions;
}

std::optional<bool> hasResponse(const QSqlDatabase &db, const QString &personaUuid, int questionId)
{
    QSqlQuery query(db);
    query.prepare(kCountResponses);
    query.addBindValue(personaUuid);
    query.addBindValue(questionId);
    if (!query.exec() || !query.next())
        return std::nullopt;
    return query.value(0).toInt() > 0;
}

bool insertResponse(const QSqlDatabase &db, const QString &personaUuid, int questionId,
                    const ParsedAnswer &answer, QString *error)
{
    QSqlQuery query(db);
    query.prepare(kInsertResponse);
    query.addBindValue(personaUuid);
    query.addBindValue(questionId);
    query.addBindValue(bindableText(answer.text_answer));
    query.addBindValue(bindableNumber(answer.numeric_answer));
    query.addBindValue(bindableText(answer.json_answer));
    if (query.exec())
        return true;
    if (error)
        *error = query.lastError().text();
    return false;
}
