#pragma once

#include <QList>
#include <QObject>

class QNetworkAccessManager;

// The network managers one survey run shares. Qt opens at most six HTTP/1.1
// connections per host and manager, so a run that keeps n requests in flight
// gets n / 6 managers, rounded up; request lane i always uses manager i / 6,
// so no manager carries more than six at once. Connections stay open between
// requests and are closed with the pool.
class ConnectionPool : public QObject
{
    Q_OBJECT

public:
    static constexpr int connectionsPerManager = 6;

    explicit ConnectionPool(int lanes, QObject *parent = nullptr);
    ~ConnectionPool() override;

    int laneCount() const { return lanes; }
    int managerCount() const { return int(managers.size()); }
    QNetworkAccessManager *managerForLane(int lane) const;

private:
    int lanes;
    QList<QNetworkAccessManager *> managers;
};
