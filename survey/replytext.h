#pragma once

#include <QByteArray>
#include <QString>

// The answer text of a chat-completion reply body: the first tool call's
// arguments when there are any, otherwise the message content. Anything
// missing or of another shape yields an empty text; never fails.
QString extractReplyText(const QByteArray &body);
