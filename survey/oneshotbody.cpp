/*
 * Feeds a byte array to the network layer from a moving read position that goes back to the start
 * only for a redirect.
 */
#include "survey/oneshotbody.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstring>

OneShotBody::OneShotBody(const QByteArray &data, QObject *parent) : QIODevice(parent), data(data)
{
    // Unbuffered, so that position counts the bytes handed out, with no read-ahead.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void OneShotBody::setReply(QNetworkReply *owner)
{
    reply = owner;
}

qint64 OneShotBody::bytesAvailable() const
{
    return data.size() - position + QIODevice::bytesAvailable();
}

bool OneShotBody::atEnd() const
{
    return position >= data.size() && QIODevice::bytesAvailable() == 0;
}

bool OneShotBody::reset()
{
    if (!reply)
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray location = reply->rawHeader(QByteArrayLiteral("Location"));
    // 307 / 100 gives 3; before a status arrives toInt() yields 0, so the rewind is refused.
    if (status / 100 != 3 || location == lastLocation)
        return false;
    lastLocation = location;
    position = 0;
    return true;
}

qint64 OneShotBody::readData(char *out, qint64 maxSize)
{
    const qint64 count = qMin(maxSize, data.size() - position);
    if (count <= 0)
        return 0;
    std::memcpy(out, data.constData() + position, size_t(count));
    position += count;
    return count;
}
