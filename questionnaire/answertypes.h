#pragma once

#include <QString>

#include <array>
#include <optional>

// The answer types a question can have: how each is stored in
// questions.answer_type, how it is shown, and what it asks of the question and
// of the request. Every place that tells the types apart asks here.
enum class AnswerType { SingleChoice, MultiChoice, Text, Numeric, Likert, Ranking };

// Every type, in the order the question dialog offers them.
extern const std::array<AnswerType, 6> kAnswerTypes;

// The text stored in questions.answer_type, e.g. "single_choice".
QString storedName(AnswerType type);

// The name the question dialog shows, e.g. "Option".
QString displayName(AnswerType type);

// The type stored under exactly this text; nothing for any other text.
std::optional<AnswerType> fromStored(const QString &stored);

// Whether the question offers option labels to answer from.
bool hasLabels(AnswerType type);

// The fewest labels the question dialog accepts for the type.
int minimumLabels(AnswerType type);

// Whether the labels are the two ends of a scale ("Far left", "Far right").
bool hasScaleEnds(AnswerType type);

// Whether a separate reasoning can be asked for; a text answer is its own.
bool allowsReasoning(AnswerType type);

// Whether the answer is asked for through the "select_answer" tool call.
bool answersByToolCall(AnswerType type);

// Whether the answer is asked for as a JSON object with an "answer" member.
bool answersInJsonObject(AnswerType type);
