#pragma once

#include <QSqlDatabase>
#include <QString>

// An SQLite connection that lives for one scope: added and opened on
// construction, closed and removed on destruction. Queries on it must end
// before it does, so they belong in an inner scope.
class ScopedConnection
{
public:
    enum class Access { ReadOnly, ReadWrite };

    // Opens path under the connection name, which must be free. A read-only
    // connection never creates a missing file.
    ScopedConnection(const QString &name, const QString &path, Access access);
    ~ScopedConnection();

    ScopedConnection(const ScopedConnection &) = delete;
    ScopedConnection &operator=(const ScopedConnection &) = delete;

    bool isOpen() const { return db.isOpen(); }
    const QSqlDatabase &database() const { return db; }
    // Why the open failed; empty while it is open.
    QString errorText() const { return openError; }

private:
    QString name;
    QSqlDatabase db;
    QString openError;
};
