#include "survey/chatrequester.h"

// STUB: replaced by the chat client.
ChatRequester::ChatRequester(QObject *parent) : QObject(parent) {}
void ChatRequester::sendRequest(const QJsonArray &, const QString &, const QJsonArray &, const QJsonObject &, const QJsonObject &, double) {}
void ChatRequester::setEndpoint(const QUrl &) {}
QUrl ChatRequester::endpoint() { return {}; }
void ChatRequester::finished() {}
void ChatRequester::handleSslErrors(const QList<QSslError> &) {}
