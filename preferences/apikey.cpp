#include "preferences/apikey.h"

#include "preferences/credentialstore.h"
#include "preferences/settingskeys.h"

#include <QDebug>
#include <QSettings>

namespace {

struct HeldKey
{
    bool held = false; // false: fall back to the settings store
    QString key;
    bool storeAnswered = true; // nothing asked yet: assume it will answer
};

HeldKey &heldKey()
{
    static HeldKey state;
    return state;
}

void noteAnswer(const CredentialStore::Answer &answer)
{
    heldKey().storeAnswered = answer.outcome != CredentialStore::Outcome::Unavailable;
    if (!heldKey().storeAnswered)
        qWarning() << "credential store unavailable:" << answer.error;
}

} // namespace

QString loadApiKey()
{
    const HeldKey &state = heldKey();
    if (state.held)
        return state.key;
    return QSettings().value(SettingsKeys::apiKey).toString();
}

void storeApiKey(const QString &key)
{
    HeldKey &state = heldKey();
    state.held = true;
    state.key = key;

    const CredentialStore entry(SettingsKeys::apiKey);
    const CredentialStore::Answer answer = key.isEmpty() ? entry.remove() : entry.write(key);
    noteAnswer(answer);
    // Without a store the old plain-text key stays: it is the only copy the
    // next run can find, and nothing new goes into the settings file.
    if (!state.storeAnswered)
        return;

    QSettings settings;
    if (settings.contains(SettingsKeys::apiKey))
        settings.remove(SettingsKeys::apiKey);
}

void readStoredApiKey()
{
    const CredentialStore::Answer answer = CredentialStore(SettingsKeys::apiKey).read();
    noteAnswer(answer);
    HeldKey &state = heldKey();
    state.held = answer.outcome == CredentialStore::Outcome::Done;
    state.key = state.held ? answer.secret : QString();
}

bool credentialStoreAnswered()
{
    return heldKey().storeAnswered;
}
