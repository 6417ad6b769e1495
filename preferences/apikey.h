#pragma once

#include <QString>

// The API keys of the chat-completion services, kept in the platform's
// credential store, one entry per service profile (see ServiceProfile::keyName).
//
// The process holds each key once it has been read or stored, and every request
// takes it from there: reading the store means waiting for it in an event loop,
// which must not happen in the middle of a survey run. So the store is read once
// at start-up (readStoredApiKey), and storeApiKey replaces the held key at once,
// whether or not the store takes it.

// The key for the next request, that of the chosen profile. Never waits for the
// credential store.
QString loadApiKey();

// The key held under keyName; for the built-in profile's openai/api_key, else a
// key left there in the settings store by an earlier version; else empty.
QString loadApiKey(const QString &keyName);

// Holds key for the chosen profile; see the overload.
void storeApiKey(const QString &key);

// Holds key under keyName for this process and writes it to the credential store
// (an empty key removes the entry). Once the store has the built-in key, any
// plain-text key in the settings store is removed; when no store answers, the
// settings store is left as it was.
void storeApiKey(const QString &keyName, const QString &key);

// Reads the credential-store entry of every profile and holds them, replacing
// what this process held before. Called once at start-up, before the main window
// is shown; waits in a local event loop while the store answers.
void readStoredApiKey();

// False when the credential store did not answer the last read or write: a key
// stored now lasts only until the program ends.
bool credentialStoreAnswered();
