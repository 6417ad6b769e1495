#include "preferences/apikey.h"

// STUB: replaced by the credential store.
QString loadApiKey() { return {}; }
void storeApiKey(const QString &) {}
