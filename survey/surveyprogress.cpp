#include "survey/surveyprogress.h"

#include <QCoreApplication>

#include <cmath>

namespace {

QString duration(qint64 seconds)
{
    if (seconds < 60)
        return QCoreApplication::translate("SurveyProgress", "%1 s").arg(seconds);
    if (seconds < 3600)
        return QCoreApplication::translate("SurveyProgress", "%1 min %2 s")
            .arg(seconds / 60)
            .arg(seconds % 60);
    return QCoreApplication::translate("SurveyProgress", "%1 h %2 min")
        .arg(seconds / 3600)
        .arg((seconds % 3600) / 60);
}

} // namespace

QString surveyProgressText(const SurveyProgress &p)
{
    const double minutes = double(p.elapsedMs) / 60000.0;
    const double perMinute = minutes > 0 ? double(p.answered) / minutes : 0.0;
    QString text = QCoreApplication::translate("SurveyProgress", "Answered %1 / %2, failed %3, in flight %4, "
                                                                 "%5 answers/min")
                       .arg(p.answered)
                       .arg(p.total)
                       .arg(p.failed)
                       .arg(p.inFlight)
                       .arg(perMinute, 0, 'f', 1);
    const int left = p.total - p.answered - p.failed;
    if (left > 0 && p.answered + p.failed > 0 && p.elapsedMs > 0) {
        const double msPerPair = double(p.elapsedMs) / double(p.answered + p.failed);
        text += QCoreApplication::translate("SurveyProgress", ", about %1 left")
                    .arg(duration(qint64(std::llround(msPerPair * left / 1000.0))));
    }
    text += QCoreApplication::translate("SurveyProgress", ", %1 tokens").arg(p.tokens);
    return text;
}
