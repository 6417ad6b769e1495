#include "survey/retrypolicy.h"

#include <QLocale>
#include <QTimeZone>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace RetryPolicy {

Outcome classify(int httpStatus, QNetworkReply::NetworkError error, bool timedOut)
{
    if (timedOut)
        return Outcome::Transient;
    switch (httpStatus) {
    case 401:
    case 403:
        return Outcome::Refused;
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return Outcome::Transient;
    default:
        break;
    }
    if (httpStatus >= 400)
        return Outcome::Failed;
    switch (error) {
    case QNetworkReply::NoError:
        return Outcome::Success;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    // The client refuses to send a body twice on its own after a dropped
    // connection; that drop is retried here instead.
    case QNetworkReply::ContentReSendError:
        return Outcome::Transient;
    default:
        return Outcome::Failed;
    }
}

qint64 backoffMs(int failedTries, double jitter)
{
    const int doublings = std::clamp(failedTries - 1, 0, 30);
    const qint64 full = std::min(maxBackoffMs, baseDelayMs << std::min(doublings, 16));
    const double share = std::clamp(jitter, 0.0, 1.0);
    return full / 2 + qint64(std::llround(double(full / 2) * share));
}

std::optional<qint64> durationMs(const QByteArray &text)
{
    const QString value = QString::fromLatin1(text).trimmed();
    if (value.isEmpty())
        return std::nullopt;
    bool plain = false;
    const double seconds = value.toDouble(&plain);
    if (plain)
        return std::isfinite(seconds) ? std::optional<qint64>(qint64(std::llround(seconds * 1000.0)))
                                      : std::nullopt;

    static const QRegularExpression part(QStringLiteral("(\\d+(?:\\.\\d+)?)(ms|h|m|s)"));
    qint64 total = 0;
    qsizetype at = 0;
    auto match = part.globalMatch(value);
    while (match.hasNext()) {
        const QRegularExpressionMatch piece = match.next();
        if (piece.capturedStart() != at)
            return std::nullopt;
        at = piece.capturedEnd();
        const double amount = piece.captured(1).toDouble();
        const QString unit = piece.captured(2);
        const double factor = unit == QLatin1String("ms")  ? 1.0
                              : unit == QLatin1String("s") ? 1000.0
                              : unit == QLatin1String("m") ? 60000.0
                                                           : 3600000.0;
        total += qint64(std::llround(std::min(amount * factor, 1e12)));
    }
    if (at != value.size())
        return std::nullopt;
    return total;
}

namespace {

std::optional<qint64> retryAfterMs(const QByteArray &text, const QDateTime &now)
{
    if (const std::optional<qint64> ms = durationMs(text))
        return ms;
    const QString value = QString::fromLatin1(text).trimmed();
    QDateTime when = QDateTime::fromString(value, Qt::RFC2822Date);
    if (!when.isValid()) {
        when = QLocale::c().toDateTime(value, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
        when.setTimeZone(QTimeZone::utc());
    }
    if (!when.isValid())
        return std::nullopt;
    return now.msecsTo(when);
}

} // namespace

ServerDelay serverDelay(const QList<QPair<QByteArray, QByteArray>> &headers, const QDateTime &now)
{
    ServerDelay delay;
    QStringList problems;
    for (const auto &header : headers) {
        const QByteArray name = header.first.toLower();
        std::optional<qint64> ms;
        if (name == "retry-after")
            ms = retryAfterMs(header.second, now);
        else if (name == "x-ratelimit-reset-requests" || name == "x-ratelimit-reset-tokens")
            ms = durationMs(header.second);
        else
            continue;

        const QString shown = QString::fromLatin1(header.first + ": " + header.second.left(60));
        if (!ms) {
            problems << QStringLiteral("%1 cannot be read").arg(shown);
            continue;
        }
        if (*ms < 0) {
            // A date in the past asks for no pause; a negative count is nonsense.
            if (!header.second.contains(','))
                problems << QStringLiteral("%1 is negative").arg(shown);
            ms = 0;
        }
        if (*ms > maxServerDelayMs) {
            problems << QStringLiteral("%1 is more than %2 s").arg(shown).arg(maxServerDelayMs / 1000);
            ms = maxServerDelayMs;
        }
        delay.ms = std::max(delay.ms.value_or(0), *ms);
    }
    delay.problem = problems.join(QStringLiteral("; "));
    return delay;
}

} // namespace RetryPolicy
