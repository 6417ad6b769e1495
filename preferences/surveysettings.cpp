#include "preferences/surveysettings.h"

#include "preferences/settingskeys.h"

#include <QSettings>

#include <algorithm>

namespace {

int storedInt(const QString &key, int fallback, int lowest, int highest)
{
    bool ok = false;
    const int value = QSettings().value(key, fallback).toInt(&ok);
    return ok ? std::clamp(value, lowest, highest) : fallback;
}

} // namespace

int parallelRequestsSetting()
{
    return storedInt(SettingsKeys::parallelRequests, SettingsKeys::defaultParallelRequests,
                     SettingsKeys::minParallelRequests, SettingsKeys::maxParallelRequests);
}

int requestTimeoutSecondsSetting()
{
    return storedInt(SettingsKeys::requestTimeoutSeconds, SettingsKeys::defaultRequestTimeoutSeconds,
                     SettingsKeys::minRequestTimeoutSeconds, SettingsKeys::maxRequestTimeoutSeconds);
}
