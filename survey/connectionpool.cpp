/*
 * Creates the network managers up front and maps request lanes onto them in blocks of six.
 */
#include "survey/connectionpool.h"

#include <QNetworkAccessManager>

#include <algorithm>

ConnectionPool::ConnectionPool(int laneCount, QObject *parent)
    : QObject(parent), lanes(std::max(1, laneCount))
{
    // Rounds up: 7 lanes give (7 + 5) / 6 = 2 managers.
    const int count = (lanes + connectionsPerManager - 1) / connectionsPerManager;
    for (int i = 0; i < count; ++i)
        managers.append(new QNetworkAccessManager(this));
}

ConnectionPool::~ConnectionPool() = default;

QNetworkAccessManager *ConnectionPool::managerForLane(int lane) const
{
    return managers.value(std::clamp(lane, 0, lanes - 1) / connectionsPerManager);
}
