#include "survey/chatrequester.h"

#include "preferences/serviceprofile.h"
#include "survey/answerformat.h"
#include "survey/replytext.h"
#include "survey/servicerejection.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

const auto kDefaultModel = QStringLiteral("gpt-4o-mini");

QUrl &endpointOverride()
{
    static QUrl url;
    return url;
}

QJsonObject requestBody(const QJsonArray &messages, const QString &model, const QJsonArray &tools,
                        const QJsonObject &toolChoice, const QJsonObject &responseFormat, double temperature)
{
    QJsonObject body;
    body.insert(QStringLiteral("model"), model.isEmpty() ? kDefaultModel : model);
    body.insert(QStringLiteral("messages"), messages);
    if (!tools.isEmpty())
        body.insert(QStringLiteral("tools"), tools);
    if (!toolChoice.isEmpty())
        body.insert(QStringLiteral("tool_choice"), toolChoice);
    if (!responseFormat.isEmpty())
        body.insert(QStringLiteral("response_format"), responseFormat);
    // Written this way round so that NaN, like a negative value, leaves it out.
    if (temperature >= 0)
        body.insert(QStringLiteral("temperature"), temperature);
    return body;
}

} // namespace

ChatRequester::ChatRequester(QObject *parent) : ChatRequester(currentServiceTarget(), parent) {}

ChatRequester::ChatRequester(const ServiceTarget &target, QObject *parent) : QObject(parent), target(target)
{
}

void ChatRequester::setEndpoint(const QUrl &url)
{
    endpointOverride() = url;
}

QUrl ChatRequester::endpoint()
{
    const QUrl &url = endpointOverride();
    return url.isEmpty() ? ServiceProfile::builtIn().chatUrl() : url;
}

void ChatRequester::sendRequest(const QJsonArray &messages, const QString &model, const QJsonArray &tools,
                                const QJsonObject &toolChoice, const QJsonObject &responseFormat,
                                double temperature)
{
    if (!target.refusal.isEmpty()) {
        emit requestFailed(target.refusal);
        return;
    }
    // Only the built-in service needs a key; a local server may take none.
    if (target.builtIn && target.apiKey.isEmpty()) {
        emit requestFailed(QStringLiteral("OPENAI_API_KEY not set"));
        return;
    }

    const QByteArray body =
        QJsonDocument(requestBody(messages, model, tools, toolChoice, responseFormat, temperature))
            .toJson(QJsonDocument::Indented);
    emit requestSent(QString::fromUtf8(body));

    QNetworkRequest request(target.builtIn ? endpoint() : target.chatUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    prepareServiceRequest(request, target.apiKey);

    auto *manager = new QNetworkAccessManager(this);
    sslErrors.clear();
    replyTooLarge = false;
    askedForSchema = isJsonSchemaFormat(responseFormat);
    reply = manager->post(request, body);
    connect(reply, &QNetworkReply::finished, this, &ChatRequester::finished);
    connect(reply, &QNetworkReply::sslErrors, this, &ChatRequester::handleSslErrors);
    connect(reply, &QNetworkReply::downloadProgress, this, &ChatRequester::limitReplySize);
}

void ChatRequester::limitReplySize(qint64 received, qint64 total)
{
    // The whole body is held in memory, shown in the chat log and stored as the
    // answer; a runaway one would stall the window for minutes. No chat
    // completion comes near the limit.
    if (!reply || replyTooLarge || qMax(received, total) <= maxReplyBytes)
        return;
    replyTooLarge = true;
    reply->abort();
}

void ChatRequester::finished()
{
    QNetworkReply *done = reply;
    if (!done)
        return;

    // A body that arrived whole before its first progress report is over the
    // limit all the same, though the late abort left the reply without an error.
    // The code is the transfer's own: canceled when it was cut off.
    replyTooLarge = replyTooLarge || done->bytesAvailable() > maxReplyBytes;
    if (replyTooLarge) {
        emit requestFailed(QStringLiteral("Reply larger than %1 bytes, not read (code %2)")
                               .arg(maxReplyBytes)
                               .arg(int(done->error())));
    } else if (done->error() != QNetworkReply::NoError) {
        QString text = done->errorString() + QStringLiteral(" (code %1)").arg(int(done->error()));
        if (!sslErrors.isEmpty())
            text += QStringLiteral(" - SSL errors: %1").arg(sslErrors.join(QStringLiteral(", ")));
        const ServiceRejection rejection = readRejection(*done);
        // A refused schema is asked again in the bare JSON form; that is no failure yet.
        if (askedForSchema && rejection.parameter == QLatin1String("response_format")) {
            emit responseFormatRejected(text);
        } else {
            if (!rejection.parameter.isEmpty())
                emit requestRejected(rejection.parameter, rejection.message);
            emit requestFailed(text);
        }
    } else {
        const QByteArray body = done->readAll();
        emit rawResponse(QString::fromUtf8(body));
        emit responseReceived(extractReplyText(body));
    }

    // Deferred, so that receivers of the signals above may still use us while they run.
    done->deleteLater();
    reply = nullptr;
    deleteLater();
}

ServiceRejection ChatRequester::readRejection(QNetworkReply &done)
{
    if (done.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 400)
        return {};
    return readServiceRejection(done.readAll());
}

void ChatRequester::handleSslErrors(const QList<QSslError> &errors)
{
    // Recorded for the failure text only: the errors are never ignored.
    sslErrors.clear();
    for (const QSslError &error : errors)
        sslErrors << error.errorString();
}
