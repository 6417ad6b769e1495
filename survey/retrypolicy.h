#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>

#include <optional>

// When a failed try of a survey request is tried again, and after how long.
namespace RetryPolicy {

// Tries of one pair, the first included.
constexpr int maxTries = 5;
constexpr qint64 baseDelayMs = 1000;
constexpr qint64 maxBackoffMs = 60 * 1000;
// The most a server may make a pair wait before its next try.
constexpr qint64 maxServerDelayMs = 600 * 1000;

enum class Outcome {
    Success,   // the reply is the answer
    Transient, // tried again after a pause, while tries are left
    Failed,    // the pair fails for this run
    Refused,   // the key was refused: the whole run stops
};

// What a finished try means, from its HTTP status (0 when none arrived), its
// transport error and whether it was abandoned for silence.
Outcome classify(int httpStatus, QNetworkReply::NetworkError error, bool timedOut);

// The pause before the next try after failedTries transient failures:
// exponential from the base up to the ceiling, the upper half of it drawn by
// jitter (0 to 1).
qint64 backoffMs(int failedTries, double jitter);

// A duration as rate-limit headers give it: "2", "1.5", "20ms", "1s", "6m0s",
// "1h2m3.5s". Nothing for any other text.
std::optional<qint64> durationMs(const QByteArray &text);

struct ServerDelay
{
    // The longest pause the headers ask for, capped; nothing when none asks.
    std::optional<qint64> ms;
    // What was wrong with a header that could not be followed as given; empty when all were.
    QString problem;
};

// The pause asked for by Retry-After (seconds or an HTTP date, against now),
// x-ratelimit-reset-requests and x-ratelimit-reset-tokens.
ServerDelay serverDelay(const QList<QPair<QByteArray, QByteArray>> &headers, const QDateTime &now);

} // namespace RetryPolicy
