#pragma once

#include "questionnaire/askconditions.h"

#include <QSet>

#include <functional>

// One persona's way through the questionnaire in a survey run: the questions
// in their order, passing over those already answered, those their condition
// skips and those waiting for an answer. A waiting question gets another pass
// once an answer was recorded after it waited; a question is handed out at
// most once per run, so one whose request failed waits for the next run.
class QuestionWalk
{
public:
    // Whether the pair of this persona and question i has no response (false
    // also when that cannot be read), and what its condition says now.
    using Unanswered = std::function<bool(int question)>;
    using Decide = std::function<AskDecision(int question)>;

    explicit QuestionWalk(int questionCount = 0) : questionCount(questionCount) {}

    // The next question to ask, or -1 when none is left for this run.
    int next(const Unanswered &unanswered, const Decide &decide);

    // The answer to the question last handed out was stored.
    void answerRecorded();

private:
    int questionCount = 0;
    int cursor = 0;
    QSet<int> handedOut;
    bool waitSeen = false;
    bool answeredAfterWait = false;
};
