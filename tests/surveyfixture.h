#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class ChatLogWindow;

// Survey test data, written with bound values into a project database.
namespace SurveyFixture {

// An in-memory database with the project schema on a connection of this name.
QSqlDatabase openProject(const QString &connection);
void closeProject(const QString &connection);

bool addPersona(const QSqlDatabase &db, const QString &uuid, const QString &name, const QString &attributes,
                const QString &systemPrompt = QString());
// Returns the new question_id, or -1.
int addQuestion(const QSqlDatabase &db, int orderNum, const QString &prompt, const QString &type,
                const QString &labels = QString(), bool reasoning = false, bool judge = false);
bool addResponse(const QSqlDatabase &db, const QString &uuid, int questionId, const QString &textAnswer,
                 const QString &createdAt = QStringLiteral("2020-01-01 00:00:00"));
bool setBoilerplate(const QSqlDatabase &db, const QString &preamble, const QString &postamble);

// (persona_uuid, question_id, text_answer, numeric_answer, json_answer) of every
// response in insertion order, each row written as one readable line with NULL
// for a missing value.
QStringList responseRows(const QSqlDatabase &db);

// The log's whole text, one entry per line of the view.
QStringList logLines(ChatLogWindow *log);

} // namespace SurveyFixture
