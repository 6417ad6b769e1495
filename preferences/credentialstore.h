#pragma once

#include <QString>

// One entry of the platform's credential store (the Secret Service on Linux,
// the Credential Manager on Windows), identified by the organisation and
// application names and the entry's key name. Never falls back to plain text.
//
// Each call waits for the store's answer in a local event loop that takes no
// user input: call it at start-up or from a dialog, never from a request.
class CredentialStore
{
public:
    enum class Outcome {
        Done,       // read, written or removed
        NotFound,   // the store answered, but holds no such entry
        Unavailable // no store answered: none running, locked, refused or broken
    };

    struct Answer
    {
        Outcome outcome = Outcome::Unavailable;
        QString secret; // what a read found
        QString error;  // the store's own words when it did not answer
    };

    explicit CredentialStore(const QString &keyName);

    Answer read() const;
    Answer write(const QString &secret) const;
    Answer remove() const;

private:
    QString keyName;
};
