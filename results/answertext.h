#pragma once

#include <QHash>
#include <QPair>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <optional>

// What a recorded response shows: its answer and the reasoning that came with it.
struct AnswerText
{
    QString answer;
    QString reasoning;
};

// The answer of a response from its three stored columns: the text when not
// empty, else a non-NULL number in 'g' format with 6 significant digits, else
// the JSON text (NULL reads as empty).
QString answerText(const QVariant &textAnswer, const QVariant &numericAnswer,
                   const QVariant &jsonAnswer);

// The "reasoning" member of a JSON object answer; empty for anything else.
QString reasoningText(const QVariant &jsonAnswer);

// The latest response of a persona to a question by created_at; both texts are
// empty when there is none or the lookup fails.
AnswerText latestAnswerText(const QSqlDatabase &db, const QString &personaUuid, int questionId);

// The latest response of every persona and question pair, keyed by (persona
// uuid, question id), chosen as latestAnswerText chooses it: the greatest
// created_at, and among equal ones the first in table order. Nothing when the
// responses cannot be read.
using AnswerTexts = QHash<QPair<QString, int>, AnswerText>;
std::optional<AnswerTexts> latestAnswerTexts(const QSqlDatabase &db);
