#include "questionnaire/answertypes.h"

namespace {

struct AnswerTypeRules
{
    AnswerType type;
    const char *stored;
    const char *display;
    bool labels;
    int minimumLabels;
    bool scaleEnds;
    bool reasoning;
    bool toolCall;
    bool jsonObject;
};

// One row per type, in enum order.
const AnswerTypeRules kRules[] = {
    {AnswerType::SingleChoice, "single_choice", "Option", true, 0, false, true, true, false},
    {AnswerType::MultiChoice, "multi_choice", "Multiple Choice", true, 0, false, true, false, true},
    {AnswerType::Text, "text", "Text", false, 0, false, false, false, false},
    {AnswerType::Numeric, "numeric", "Numeric", false, 0, false, true, false, true},
    {AnswerType::Likert, "likert", "Likert Scale", true, 2, true, true, false, true},
    {AnswerType::Ranking, "ranking", "Rank Choices", true, 0, false, true, false, true},
};

const AnswerTypeRules &rules(AnswerType type)
{
    return kRules[static_cast<int>(type)];
}

} // namespace

const std::array<AnswerType, 6> kAnswerTypes = {AnswerType::SingleChoice, AnswerType::MultiChoice,
                                                AnswerType::Text,         AnswerType::Numeric,
                                                AnswerType::Likert,       AnswerType::Ranking};

QString storedName(AnswerType type)
{
    return QString::fromLatin1(rules(type).stored);
}

QString displayName(AnswerType type)
{
    return QString::fromLatin1(rules(type).display);
}

std::optional<AnswerType> fromStored(const QString &stored)
{
    for (const AnswerTypeRules &row : kRules) {
        if (stored == QLatin1String(row.stored))
            return row.type;
    }
    return std::nullopt;
}

bool hasLabels(AnswerType type)
{
    return rules(type).labels;
}

int minimumLabels(AnswerType type)
{
    return rules(type).minimumLabels;
}

bool hasScaleEnds(AnswerType type)
{
    return rules(type).scaleEnds;
}

bool allowsReasoning(AnswerType type)
{
    return rules(type).reasoning;
}

bool answersByToolCall(AnswerType type)
{
    return rules(type).toolCall;
}

bool answersInJsonObject(AnswerType type)
{
    return rules(type).jsonObject;
}
