#pragma once

#include <QString>

// The API key of the chat-completion service, kept in the platform's
// credential store.
//
// The process holds the key once it has been read or stored, and every request
// takes it from there: reading the store means waiting for it in an event loop,
// which must not happen in the middle of a survey run. So the store is read once
// at start-up (readStoredApiKey), and storeApiKey replaces the held key at once,
// whether or not the store takes it.

// The key for the next request: the held key, or else a key left under
// openai/api_key in the settings store by an earlier version, or else empty.
// Never waits for the credential store.
QString loadApiKey();

// Holds key for this process and writes it to the credential store (an empty key
// removes the entry). Once the store has it, any plain-text key in the settings
// store is removed; when no store answers, the settings store is left as it was.
void storeApiKey(const QString &key);

// Reads the credential-store entry and holds it, replacing what this process
// held before. Called once at start-up, before the main window is shown; waits
// in a local event loop while the store answers.
void readStoredApiKey();

// False when the credential store did not answer the last read or write: a key
// stored now lasts only until the program ends.
bool credentialStoreAnswered();
