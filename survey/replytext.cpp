#include "survey/replytext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

QString extractReplyText(const QByteArray &body)
{
    // Every lookup below reads as empty on a missing member or a value of
    // another type, so a malformed reply simply gives an empty text.
    const QJsonObject message = QJsonDocument::fromJson(body)
                                    .object()
                                    .value(QLatin1String("choices"))
                                    .toArray()
                                    .at(0)
                                    .toObject()
                                    .value(QLatin1String("message"))
                                    .toObject();

    QString text;
    const QJsonArray toolCalls = message.value(QLatin1String("tool_calls")).toArray();
    if (!toolCalls.isEmpty()) {
        text = toolCalls.at(0)
                   .toObject()
                   .value(QLatin1String("function"))
                   .toObject()
                   .value(QLatin1String("arguments"))
                   .toString();
    }
    if (text.isEmpty())
        text = message.value(QLatin1String("content")).toString();
    return text;
}
