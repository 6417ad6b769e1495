#include "preferences/credentialstore.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <qt6keychain/keychain.h>

namespace {

QString serviceName()
{
    return QCoreApplication::organizationName() + QLatin1Char('/') + QCoreApplication::applicationName();
}

// QtKeychain only works asynchronously; wait here for its one answer.
CredentialStore::Answer runJob(QKeychain::Job &job)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);

    bool finished = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    CredentialStore::Answer answer;
    switch (job.error()) {
    case QKeychain::NoError:
        answer.outcome = CredentialStore::Outcome::Done;
        break;
    case QKeychain::EntryNotFound:
        answer.outcome = CredentialStore::Outcome::NotFound;
        break;
    default:
        // Without a Secret Service the job reports OtherError ("Cannot autolaunch
        // D-Bus ...") rather than NoBackendAvailable; a locked or refused store
        // gives yet other codes. All of them mean the key cannot be kept there.
        answer.outcome = CredentialStore::Outcome::Unavailable;
        answer.error = job.errorString();
        break;
    }
    return answer;
}

} // namespace

CredentialStore::CredentialStore(const QString &keyName) : keyName(keyName) {}

CredentialStore::Answer CredentialStore::read() const
{
    QKeychain::ReadPasswordJob job(serviceName());
    job.setKey(keyName);
    Answer answer = runJob(job);
    if (answer.outcome == Outcome::Done)
        answer.secret = job.textData();
    return answer;
}

CredentialStore::Answer CredentialStore::write(const QString &secret) const
{
    QKeychain::WritePasswordJob job(serviceName());
    job.setKey(keyName);
    job.setTextData(secret);
    return runJob(job);
}

CredentialStore::Answer CredentialStore::remove() const
{
    QKeychain::DeletePasswordJob job(serviceName());
    job.setKey(keyName);
    return runJob(job);
}
