#pragma once

#include <QString>

// Settings keys and their defaults, read and written under the organisation
// and application names "Tolvane".
namespace SettingsKeys {

inline const QString apiKey = QStringLiteral("openai/api_key");
inline const QString personaModel = QStringLiteral("models/persona");
inline const QString adjudicatorModel = QStringLiteral("models/adjudicator");

inline const QString defaultPersonaModel = QStringLiteral("gpt-4.1");
inline const QString defaultAdjudicatorModel = QStringLiteral("gpt-4.1-mini");

} // namespace SettingsKeys
