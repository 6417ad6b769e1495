#include "app/application.h"
#include "support/testsupport.h"

#include <QAction>
#include <QtTest>

#include <stdexcept>

// Runs with the application's own object, not QtTest's.
class TestApplication : public QObject
{
    Q_OBJECT

private slots:
    void exceptionFromSlotIsLogged_data();
    void exceptionFromSlotIsLogged();
};

void TestApplication::exceptionFromSlotIsLogged_data()
{
    QTest::addColumn<bool>("standard");
    QTest::newRow("std::exception") << true;
    QTest::newRow("anything else") << false;
}

void TestApplication::exceptionFromSlotIsLogged()
{
    QFETCH(bool, standard);
    // A menu entry whose slot throws, triggered from the event loop as a click would be.
    QAction action;
    connect(&action, &QAction::triggered, this, [standard] {
        if (standard)
            throw std::runtime_error("Cannot convert character sequence");
        throw 42;
    });
    bool after = false;
    QMetaObject::invokeMethod(&action, &QAction::trigger, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        this, [&after] { after = true; }, Qt::QueuedConnection);

    QStringList critical;
    static QStringList *sink = nullptr;
    sink = &critical;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
            if (type == QtCriticalMsg && sink)
                *sink << message;
        });
    QTRY_VERIFY_WITH_TIMEOUT(after, 5000);
    qInstallMessageHandler(previous);
    sink = nullptr;

    QCOMPARE(critical.size(), 1);
    QCOMPARE(critical.first(), standard ? QString("unexpected error: Cannot convert character sequence")
                                        : QString("unexpected error"));
}

int main(int argc, char **argv)
{
    Application app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
