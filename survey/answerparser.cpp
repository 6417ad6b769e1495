#include "survey/answerparser.h"

// STUB: replaced by the answer recording.
ParsedAnswer parseAnswer(const QString &, const QString &) { return {}; }
