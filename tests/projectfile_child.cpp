// Saves a project larger than a file-size limit, so the write runs out of room
// part-way as it would on a full disk.
//   projectfile_child TARGET LIMIT_BYTES
// Exits 0 when the save reported success, 1 when it reported failure, 2 on a
// usage or setup error.

#include "app/mainwindow.h"

#include <QApplication>
#include <QSqlQuery>

#include <csignal>
#include <sys/resource.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    const QString target = args[1];
    bool ok = false;
    const qint64 limit = args[2].toLongLong(&ok);
    if (!ok || limit <= 0)
        return 2;

    MainWindow window;
    QSqlQuery query(window.database());
    query.prepare(QStringLiteral("INSERT INTO personas (uuid, name, attributes) VALUES (?, ?, ?)"));
    query.addBindValue(QStringLiteral("00000000-0000-4000-8000-000000000001"));
    query.addBindValue(QStringLiteral("Large"));
    query.addBindValue(QString(int(limit) * 4, QLatin1Char('x')));
    if (!query.exec())
        return 2;
    query.finish();

    // Ignored, the signal turns into a failing write (EFBIG) instead of killing us.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit fileSize{rlim_t(limit), rlim_t(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
        return 2;

    return window.saveProjectToFile(target) ? 0 : 1;
}
