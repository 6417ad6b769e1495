#include "app/application.h"
#include "support/testsupport.h"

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

namespace {

// Throws from its event handler, as a slot called from the event loop would.
class Thrower : public QObject
{
public:
    explicit Thrower(bool standard) : standard(standard) {}

    bool event(QEvent *event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        if (standard)
            throw std::runtime_error("Cannot convert character sequence");
        throw 42;
    }

private:
    bool standard;
};

} // namespace

void TestApplication::exceptionFromSlotIsLogged()
{
    QFETCH(bool, standard);
    Thrower thrower(standard);
    bool after = false;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QMetaObject::invokeMethod(
        this, [&after] { after = true; }, Qt::QueuedConnection);

    static QStringList *sink = nullptr;
    QStringList critical;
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
