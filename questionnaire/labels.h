#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

// The option labels of a question, as stored in questions.labels.

// The stored labels as an array; empty for empty or NULL text, text that is
// not JSON and JSON that is not an array.
QJsonArray parseLabels(const QString &text);

// The labels as a compact JSON array of strings ("[]" for none).
QString encodeLabels(const QStringList &labels);
