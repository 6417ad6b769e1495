#pragma once

#include <QString>

// The API key of the chat-completion service, kept in the platform's
// credential store.
QString loadApiKey();
void storeApiKey(const QString &key);
