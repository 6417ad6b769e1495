#include "preferences/apikey.h"

#include "preferences/credentialstore.h"
#include "preferences/serviceprofilestore.h"
#include "preferences/settingskeys.h"

#include <QDebug>
#include <QHash>
#include <QSettings>

namespace {

struct HeldKeys
{
    // A key name missing here falls back to the settings store (built-in key only).
    QHash<QString, QString> keys;
    bool storeAnswered = true; // nothing asked yet: assume it will answer
};

HeldKeys &heldKeys()
{
    static HeldKeys state;
    return state;
}

void noteAnswer(const CredentialStore::Answer &answer)
{
    heldKeys().storeAnswered = answer.outcome != CredentialStore::Outcome::Unavailable;
    if (!heldKeys().storeAnswered)
        qWarning() << "credential store unavailable:" << answer.error;
}

} // namespace

QString loadApiKey()
{
    return loadApiKey(currentProfile().keyName());
}

QString loadApiKey(const QString &keyName)
{
    const HeldKeys &state = heldKeys();
    const auto held = state.keys.constFind(keyName);
    if (held != state.keys.constEnd())
        return *held;
    // Only the built-in key ever lived in the settings file.
    if (keyName != SettingsKeys::apiKey)
        return QString();
    return QSettings().value(SettingsKeys::apiKey).toString();
}

void storeApiKey(const QString &key)
{
    storeApiKey(currentProfile().keyName(), key);
}

void storeApiKey(const QString &keyName, const QString &key)
{
    HeldKeys &state = heldKeys();
    state.keys.insert(keyName, key);

    const CredentialStore entry(keyName);
    const CredentialStore::Answer answer = key.isEmpty() ? entry.remove() : entry.write(key);
    noteAnswer(answer);
    // Without a store the old plain-text key stays: it is the only copy the
    // next run can find, and nothing new goes into the settings file.
    if (!state.storeAnswered || keyName != SettingsKeys::apiKey)
        return;

    QSettings settings;
    if (settings.contains(SettingsKeys::apiKey))
        settings.remove(SettingsKeys::apiKey);
}

void readStoredApiKey()
{
    HeldKeys &state = heldKeys();
    state.keys.clear();
    for (const ServiceProfile &profile : loadProfiles()) {
        const QString keyName = profile.keyName();
        const CredentialStore::Answer answer = CredentialStore(keyName).read();
        noteAnswer(answer);
        if (answer.outcome == CredentialStore::Outcome::Done)
            state.keys.insert(keyName, answer.secret);
        if (!state.storeAnswered)
            break; // one unanswered read is enough to know; the others would only wait
    }
}

bool credentialStoreAnswered()
{
    return heldKeys().storeAnswered;
}
