/*
 * Checks that a save or pack export that fails, is killed or meets another writer leaves the
 * target file whole and the folder tidy. Most writes by this process go through write(), which
 * calls the window's slot by name; writes that must run out of room, be killed or pause happen in
 * the PROJECTFILE_CHILD program, followed through the lines it prints. The tests then compare file
 * bytes and folder listings, where a leftover temporary shows up as an additional entry. Each test
 * works in its own temporary folder, and its _data slot supplies the rows it runs with.
 */
#include "app/mainwindow.h"
#include "support/hostilefile.h"
#include "support/testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>

namespace {

// Two personas matter to the tests: failedWriteKeepsTarget deletes Bob to make an unsaved change,
// and killedWriteKeepsTarget expects both in the final file.
const QStringList kProject = {
    "INSERT INTO personas (uuid, name, attributes) VALUES ('aaaaaaaa-0000-4000-8000-00000000000a', 'Ann', "
    "'Ann text'), ('bbbbbbbb-0000-4000-8000-00000000000b', 'Bob', NULL)",
    "INSERT INTO tags VALUES (1, 'VIP')",
    "INSERT INTO persona_tags VALUES ('aaaaaaaa-0000-4000-8000-00000000000a', 1)",
    "INSERT INTO questions (order_num, prompt, answer_type, labels) VALUES (1, 'Why?', 'text', '[]')",
};

// Saves the project or exports its pack, as the operation under test.
bool write(MainWindow &window, const QString &operation, const QString &path)
{
    // Stays false if the slot cannot be invoked, so callers that expect success fail in that case
    // too.
    bool result = false;
    const char *slot = operation == "save" ? "saveProjectToFile" : "exportPackToFile";
    QMetaObject::invokeMethod(&window, slot, Q_RETURN_ARG(bool, result), Q_ARG(QString, path));
    return result;
}

QString targetName(const QString &operation)
{
    return operation == "save" ? "target.pproj" : "target.ppack";
}

// What a write leaves beside the target while it runs, or after it died.
QStringList temporaries(const QString &folder, const QString &target)
{
    // The end is left open on purpose-neutral terms: both ".target.pproj.x.tmp" and
    // ".target.pproj.x.tmp.42.new" match. Escaping keeps the dot in the target's name literal.
    return folderEntries(folder).filter(
        QRegularExpression("^\\." + QRegularExpression::escape(target) + "\\..*\\.tmp"));
}

// Waits for the child's next line starting with prefix; the line, or empty.
QByteArray waitForLine(QProcess &child, const QByteArray &prefix, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // Buffered lines are read before the state is checked, so the last output of a child that
        // has already ended is still found. Lines with another prefix are consumed and lost to
        // later calls, so callers must wait for lines in the order they are printed.
        while (child.canReadLine()) {
            const QByteArray line = child.readLine().trimmed();
            if (line.startsWith(prefix))
                return line;
        }
        if (child.state() == QProcess::NotRunning)
            return {};
        // Waits in short slices, so that the time limit and the child's end are both noticed soon;
        // no event loop is needed.
        child.waitForReadyRead(100);
    }
    return {};
}

void killAndWait(QProcess &child)
{
    // A kill gives the child no chance to remove its temporary. Waiting afterwards makes the exit
    // status available and ensures that nothing writes any more when the files are examined.
    child.kill();
    child.waitForFinished(10000);
}

} // namespace

class TestFailingDisks : public QObject
{
    Q_OBJECT

private slots:
    void failedWriteKeepsTarget_data();
    void failedWriteKeepsTarget();
    void killedWriteKeepsTarget_data();
    void killedWriteKeepsTarget();
    void runningWriteKeepsItsTemporary_data();
    void runningWriteKeepsItsTemporary();
    void pendingTemporaryOfLiveWriterKept_data();
    void pendingTemporaryOfLiveWriterKept();
};

void TestFailingDisks::failedWriteKeepsTarget_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("fault");
    // Two operations times three faults make six rows.
    for (const char *operation : {"save", "export"}) {
        for (const char *fault : {"folder missing", "target is a directory", "disk full"})
            QTest::addRow("%s, %s", operation, fault) << QString(operation) << QString(fault);
    }
}

void TestFailingDisks::failedWriteKeepsTarget()
{
    QFETCH(QString, operation);
    QFETCH(QString, fault);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString current = dir.filePath("current.pproj");
    MainWindow window;
    QVERIFY(execAll(window.database(), kProject));
    // This save sets the project path that a later failed write must leave as it is.
    QVERIFY(write(window, "save", current));

    QString target = dir.filePath(targetName(operation));
    QByteArray old;
    if (fault == "folder missing") {
        target = dir.filePath("absent/" + targetName(operation));
    } else if (fault == "target is a directory") {
        // The directory holds a file, so a write that replaced or emptied it would be noticed at
        // the end.
        QVERIFY(QDir(dir.path()).mkdir(targetName(operation)));
        QFile inside(target + "/inside");
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.write("kept");
    } else {
        // A successful write first, so that there are old bytes for the failing one to preserve.
        QVERIFY(write(window, operation, target));
        old = fileBytes(target);
        QVERIFY(!old.isEmpty());
    }
    // Changes since, which the failed write must not count as saved.
    QVERIFY(execAll(window.database(), {"DELETE FROM personas WHERE name = 'Bob'"}));
    // Set explicitly, so that a dirty flag found cleared afterwards can only come from the write
    // under test.
    window.markDirty();
    // Taken just before the write; the same listing afterwards means that neither a temporary nor
    // a new folder stayed behind.
    const QStringList entries = folderEntries(dir.path());

    if (fault == "disk full") {
        // A child with the same project's size limit: the write runs out of room part-way.
        QProcess child;
        // The limit is passed as the text "262144", after the target; an export puts its switch in
        // front of both.
        QStringList arguments{target, QString::number(256 * 1024)};
        if (operation == "export")
            arguments.prepend("--export");
        child.start(QStringLiteral(PROJECTFILE_CHILD), arguments);
        QVERIFY(child.waitForFinished(30000));
        const QByteArray errors = child.readAllStandardError();
        const QList<QByteArray> states = child.readAllStandardOutput().trimmed().split('\n');
        // The child must survive the failed write and report it through exit code 1; being ended
        // by a signal would not count.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 1, errors.constData());
        QCOMPARE(states.size(), 2);
        // The two printed lines are the child's state, which must be dirty and must not differ
        // between them.
        QCOMPARE(states.at(1), states.at(0));
        QVERIFY2(states.at(0).startsWith("dirty=1 "), states.at(0).constData());
        if (operation == "save")
            QVERIFY2(errors.contains("vacuum into failed"), errors.constData());
    } else {
        // Must exist before the write, so that its warnings are captured.
        LogCapture log;
        QVERIFY(!write(window, operation, target));
        QVERIFY(window.isDirty());
        QCOMPARE(window.projectPath(), current);
        if (operation == "save")
            QVERIFY2(log.hasWarning("vacuum into failed"), qPrintable(log.warnings().join('\n')));
    }

    QCOMPARE(folderEntries(dir.path()), entries);
    if (fault == "disk full")
        QCOMPARE(fileBytes(target), old);
    else if (fault == "target is a directory")
        QCOMPARE(folderEntries(target), QStringList{"inside"});
    else
        QVERIFY(!QFileInfo::exists(dir.filePath("absent")));
}

void TestFailingDisks::killedWriteKeepsTarget_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("save") << "save";
    QTest::newRow("export") << "export";
}

void TestFailingDisks::killedWriteKeepsTarget()
{
    QFETCH(QString, operation);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(targetName(operation));
    {
        // The window is destroyed at the end of this block, before any child starts writing to the
        // same target.
        MainWindow window;
        QVERIFY(execAll(window.database(), kProject));
        QVERIFY(write(window, operation, target));
    }
    const QByteArray old = fileBytes(target);

    // A first child finishes one write, which gives the bytes of a complete
    // one and how long it takes, and is killed in its second.
    QByteArray complete;
    qint64 duration = 0;
    {
        QProcess child;
        child.start(QStringLiteral(PROJECTFILE_CHILD), {"--loop", operation, target});
        QVERIFY(!waitForLine(child, "writing 1").isEmpty());
        QElapsedTimer timer;
        // Started once the child announces the write, so its start-up time does not lengthen the
        // range for the random kills.
        timer.start();
        QVERIFY2(!waitForLine(child, "written 1").isEmpty(), child.readAllStandardError().constData());
        duration = timer.elapsed();
        killAndWait(child);
        complete = fileBytes(target);
        // The file has to be large: a short write would leave hardly any time for a kill to land
        // in it. Its size also sets it clearly apart from the old one.
        QVERIFY(complete.size() > 10 * 1024 * 1024);
    }
    // Start again from the old file, so that each kill can only leave it or a whole new one.
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(old), old.size());
    }

    // Kills at a random point of a write; each must leave the target as it
    // was or replaced whole. Go on until several landed part-way.
    int partWay = 0;
    // Stops after four kills that left a temporary, or after twenty attempts, whichever comes
    // first.
    for (int attempt = 0; attempt < 20 && partWay < 4; ++attempt) {
        // Read anew each time, because an earlier child may have completed its write before it was
        // killed.
        const QByteArray before = fileBytes(target);
        QProcess child;
        child.start(QStringLiteral(PROJECTFILE_CHILD), {"--loop", operation, target});
        QVERIFY(!waitForLine(child, "writing 1").isEmpty());
        // With a duration of 300 the delay is 0 to 299 ms. The lower bound of 1 keeps the range
        // from being empty when the measured time is 0.
        QThread::msleep(QRandomGenerator::global()->bounded(qMax<qint64>(duration, 1)));
        killAndWait(child);
        // Shows that the kill hit a running child and not one that had already ended by itself.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        const QByteArray after = fileBytes(target);
        QVERIFY2(after == before || after == complete,
                 qPrintable(QString("target of %1 bytes after the kill").arg(after.size())));
        // A temporary left beside the target is the sign that the write was cut short.
        if (!temporaries(dir.path(), targetName(operation)).isEmpty())
            ++partWay;
    }
    // Without this the test could pass although every kill had missed, having shown nothing about
    // interrupted writes.
    QVERIFY2(partWay > 0, "no kill landed in the middle of a write");

    // The next write cleans up after the killed ones.
    MainWindow window;
    QVERIFY(execAll(window.database(), kProject));
    window.markDirty();
    QVERIFY(write(window, operation, target));
    // The exact listing means that the temporaries of all killed children are gone, not just one
    // of them.
    QCOMPARE(folderEntries(dir.path()), QStringList{targetName(operation)});
    QCOMPARE(dumpFile(target).value("personas").size(), 2);
}

void TestFailingDisks::runningWriteKeepsItsTemporary_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("save") << "save";
    QTest::newRow("export") << "export";
}

void TestFailingDisks::runningWriteKeepsItsTemporary()
{
    // Another instance's write to the same file, paused while it holds its
    // temporary, is not taken for one that died: it finishes after ours.
    QFETCH(QString, operation);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(targetName(operation));
    MainWindow window;
    QVERIFY(execAll(window.database(), kProject));

    QProcess child;
    child.start(QStringLiteral(PROJECTFILE_CHILD), {"--pause", operation, target});
    // QVERIFY and QCOMPARE return from the function on failure; the guard then still ends the
    // child, which would otherwise sit waiting for its "go".
    const auto stop = qScopeGuard([&] { killAndWait(child); });
    const QByteArray holding = waitForLine(child, "holding ");
    QVERIFY2(!holding.isEmpty(), child.readAllStandardError().constData());
    // The rest of the line after "holding " is the path of the temporary.
    const QString held = QString::fromUtf8(holding.mid(int(qstrlen("holding "))));
    QVERIFY2(QFileInfo::exists(held), qPrintable(held));

    QVERIFY(write(window, operation, target));
    // Our write cleans up dead temporaries as it goes, so this is where a live one would be lost.
    QVERIFY2(QFileInfo::exists(held), qPrintable(held));

    child.write("go\n");
    QVERIFY2(!waitForLine(child, "written").isEmpty(), child.readAllStandardError().constData());
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitCode(), 0);
    // Once both writers are done the held temporary must be gone as well, leaving the target
    // alone.
    QCOMPARE(folderEntries(dir.path()), QStringList{targetName(operation)});
}

void TestFailingDisks::pendingTemporaryOfLiveWriterKept_data()
{
    // A file just created under its pending name, not locked yet: it belongs
    // to a writer that is alive unless its process is gone or it is old.
    QTest::addColumn<QString>("writer");
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("kept");
    QTest::newRow("live writer, just created") << "live" << 0 << true;
    // Being alive protects a pending file for a limited time: 0 seconds old is kept, 120 seconds
    // old is removed.
    QTest::newRow("live writer, two minutes old") << "live" << 120 << false;
    // With no such process, the file goes at once, however new it is.
    QTest::newRow("writer gone") << "gone" << 0 << false;
}

void TestFailingDisks::pendingTemporaryOfLiveWriterKept()
{
    QFETCH(QString, writer);
    QFETCH(int, ageSeconds);
    QFETCH(bool, kept);

    // Above any process id the system hands out.
    const qint64 pid = writer == "live" ? QCoreApplication::applicationPid() : qint64(999999999);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The process id stands between ".tmp." and ".new"; for the row with the writer gone the name
    // ends in ".tmp.999999999.new".
    const QString pending = QString(".target.pproj.0123456789abcdef.tmp.%1.new").arg(pid);
    {
        QFile file(dir.filePath(pending));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file must be open for its time to be set. It stays empty, so no later write moves
        // the modification time forward again.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                                 QFileDevice::FileModificationTime));
    }

    MainWindow window;
    QVERIFY(execAll(window.database(), kProject));
    QVERIFY(write(window, "save", dir.filePath("target.pproj")));
    QStringList expected{"target.pproj"};
    // The lists are compared in order, and the name with the leading dot comes before
    // "target.pproj".
    if (kept)
        expected.prepend(pending);
    QCOMPARE(folderEntries(dir.path()), expected);
}

QTEST_MAIN(TestFailingDisks)
#include "tst_failingdisks.moc"
