// Writes a project or a pack the way a failing disk or a sudden end would meet it.
//   projectfile_child TARGET LIMIT_BYTES
//   projectfile_child --export TARGET LIMIT_BYTES
//       Saves the project (or exports its pack) with a project larger than a
//       file-size limit, so the write runs out of room part-way as it would on
//       a full disk. Prints the window's state before and after, one line
//       each: "dirty=0|1 path=PATH", and the status bar's line after the
//       write on stderr: "status=TEXT". Exits 0 when the write reported
//       success, 1 when it reported failure.
//   projectfile_child --loop save|export TARGET
//       Saves or exports a large project to TARGET over and over, printing
//       "writing N" before and "written N" after each write, until killed.
// Exits 2 on a usage or setup error.

#include "app/mainwindow.h"

#include <QApplication>
#include <QSqlQuery>
#include <QStatusBar>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

namespace {

bool addPersona(const QSqlDatabase &db, qint64 size)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT INTO personas (uuid, name, attributes) VALUES (?, ?, ?)"));
    query.addBindValue(QStringLiteral("00000000-0000-4000-8000-000000000001"));
    query.addBindValue(QStringLiteral("Large"));
    query.addBindValue(QString(int(size), QLatin1Char('x')));
    return query.exec();
}

// About 20 MB over 2,000 personas with a tag each.
bool addManyPersonas(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    return query.exec(QStringLiteral("INSERT INTO tags (id, name) VALUES (1, 'many')")) &&
           query.exec(QStringLiteral(
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
               "INSERT INTO personas (uuid, name, attributes) "
               "SELECT printf('00000000-0000-4000-8000-%012d', i), printf('Persona %d', i), "
               "hex(zeroblob(5000)) FROM n")) &&
           query.exec(QStringLiteral("INSERT INTO persona_tags SELECT uuid, 1 FROM personas"));
}

bool write(MainWindow &window, bool exporting, const QString &target)
{
    return exporting ? window.exportPackToFile(target) : window.saveProjectToFile(target);
}

void printState(const MainWindow &window)
{
    std::printf("dirty=%d path=%s\n", window.isDirty() ? 1 : 0, qPrintable(window.projectPath()));
    std::fflush(stdout);
}

int writeUnderLimit(MainWindow &window, bool exporting, const QString &target, qint64 limit)
{
    if (!addPersona(window.database(), limit * 4))
        return 2;
    window.markDirty();

    // Ignored, the signal turns into a failing write (EFBIG) instead of killing us.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit fileSize{rlim_t(limit), rlim_t(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
        return 2;

    printState(window);
    const bool written = write(window, exporting, target);
    printState(window);
    std::fprintf(stderr, "status=%s\n", qPrintable(window.statusBar()->currentMessage()));
    return written ? 0 : 1;
}

int writeUntilKilled(MainWindow &window, bool exporting, const QString &target)
{
    if (!addManyPersonas(window.database()))
        return 2;
    for (int n = 1;; ++n) {
        std::printf("writing %d\n", n);
        std::fflush(stdout);
        if (!write(window, exporting, target))
            return 1;
        std::printf("written %d\n", n);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    MainWindow window;

    if (args.size() == 3 && args.at(0) == QLatin1String("--loop")) {
        if (args.at(1) != QLatin1String("save") && args.at(1) != QLatin1String("export"))
            return 2;
        return writeUntilKilled(window, args.at(1) == QLatin1String("export"), args.at(2));
    }

    const bool exporting = !args.isEmpty() && args.at(0) == QLatin1String("--export");
    if (exporting)
        args.removeFirst();
    if (args.size() != 2)
        return 2;
    bool ok = false;
    const qint64 limit = args.at(1).toLongLong(&ok);
    if (!ok || limit <= 0)
        return 2;
    return writeUnderLimit(window, exporting, args.at(0), limit);
}
