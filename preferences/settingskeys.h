#pragma once

#include <QString>

// Settings keys and their defaults, read and written under the organisation
// and application names "Tolvane".
namespace SettingsKeys {

inline const QString apiKey = QStringLiteral("openai/api_key");
inline const QString personaModel = QStringLiteral("models/persona");
inline const QString adjudicatorModel = QStringLiteral("models/adjudicator");

// How many requests a survey run keeps in flight, and how long a try may go
// without receiving a byte.
inline const QString parallelRequests = QStringLiteral("survey/parallelRequests");
inline const QString requestTimeoutSeconds = QStringLiteral("survey/requestTimeoutSeconds");

inline const QString defaultPersonaModel = QStringLiteral("gpt-4.1");
inline const QString defaultAdjudicatorModel = QStringLiteral("gpt-4.1-mini");

constexpr int defaultParallelRequests = 8;
constexpr int minParallelRequests = 1;
constexpr int maxParallelRequests = 64;
constexpr int defaultRequestTimeoutSeconds = 120;
constexpr int minRequestTimeoutSeconds = 1;
constexpr int maxRequestTimeoutSeconds = 3600;

} // namespace SettingsKeys
