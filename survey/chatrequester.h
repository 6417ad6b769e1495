#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "preferences/servicetarget.h"
#include "survey/servicerejection.h"

class QNetworkReply;

// Sends one chat-completion request and reports its outcome, then deletes itself.
class ChatRequester : public QObject
{
    Q_OBJECT

public:
    // Asks the chosen service profile, with the key held for it now.
    explicit ChatRequester(QObject *parent = nullptr);
    explicit ChatRequester(const ServiceTarget &target, QObject *parent = nullptr);

    void sendRequest(const QJsonArray &messages, const QString &model, const QJsonArray &tools,
                     const QJsonObject &toolChoice, const QJsonObject &responseFormat, double temperature);

    // The most a reply body may hold; a longer one is cut off and reported as a failure.
    static constexpr qint64 maxReplyBytes = 4 * 1024 * 1024;

    // Where requests to the built-in service go; tests point it at a local
    // server. Not a user setting.
    static void setEndpoint(const QUrl &url);
    static QUrl endpoint();

    // The name of the service asked, for log lines.
    QString serviceName() const { return target.name; }

signals:
    void responseReceived(QString text);
    void requestFailed(QString err);
    void requestSent(QString payload);
    void rawResponse(QString payload);
    // Before requestFailed, when the service answered 400 naming one of the
    // request's "tools", "tool_choice" or "response_format"; message is its own words.
    void requestRejected(QString parameter, QString message);
    // In place of requestFailed and requestRejected: the service answered 400
    // naming "response_format" to a request that asked for a JSON schema.
    void responseFormatRejected(QString err);

private slots:
    void finished();
    void handleSslErrors(const QList<QSslError> &errors);

private:
    ServiceTarget target;
    QNetworkReply *reply = nullptr;
    QStringList sslErrors;

    // Set when the reply outgrew the limit and was cut off.
    bool replyTooLarge = false;
    // Set when the request asked for a JSON schema.
    bool askedForSchema = false;
    void limitReplySize(qint64 received, qint64 total);
    // What a 400 reply refused; empty for any other reply.
    ServiceRejection readRejection(QNetworkReply &done);
};
