#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QPointer>

class QNetworkReply;

// A request body that the network layer may read once. After a dropped
// connection Qt would post the same body again on its own, unseen by the
// retry policy; a body that cannot be rewound makes that fail instead, so
// every try the server sees is one the policy counted. Following a redirect
// (a 3xx head on the reply) still rewinds it, once per new location.
class OneShotBody : public QIODevice
{
    Q_OBJECT

public:
    explicit OneShotBody(const QByteArray &data, QObject *parent = nullptr);

    void setReply(QNetworkReply *reply);

    bool isSequential() const override { return true; }
    qint64 size() const override { return data.size(); }
    qint64 bytesAvailable() const override;
    bool atEnd() const override;
    bool reset() override;

protected:
    qint64 readData(char *out, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data;
    qint64 position = 0;
    QPointer<QNetworkReply> reply;
    QByteArray lastLocation;
};
