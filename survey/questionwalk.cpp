#include "survey/questionwalk.h"

int QuestionWalk::next(const Unanswered &unanswered, const Decide &decide)
{
    for (;;) {
        if (cursor >= questionCount) {
            const bool again = waitSeen && answeredAfterWait;
            waitSeen = answeredAfterWait = false;
            if (!again)
                return -1;
            cursor = 0;
        }
        const int question = cursor++;
        if (handedOut.contains(question) || !unanswered(question))
            continue;
        switch (decide(question)) {
        case AskDecision::Ask:
            handedOut.insert(question);
            return question;
        case AskDecision::Wait:
            waitSeen = true;
            break;
        case AskDecision::Skip:
            break;
        }
    }
}

void QuestionWalk::answerRecorded()
{
    if (waitSeen)
        answeredAfterWait = true;
}
