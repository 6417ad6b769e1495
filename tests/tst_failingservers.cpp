#include "app/mainwindow.h"
#include "preferences/apikey.h"
#include "survey/chatlogwindow.h"
#include "survey/chatrequester.h"
#include "survey/surveyrunner.h"
#include "support/chatserver.h"
#include "support/testsupport.h"
#include "surveyfixture.h"

#include <QAction>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenuBar>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using namespace SurveyFixture;

namespace {

const auto kKey = QStringLiteral("sk-test-servers-51d0");

// Where the request of the pair under test goes.
enum class Route { Queued, Refused, SelfSigned };

QJsonArray requestMessages(const ChatServer::Request &request)
{
    return QJsonDocument::fromJson(request.body).object().value("messages").toArray();
}

// "persona text / prompt" of a recorded request: the last line of the system
// message (the persona's text, after the default preamble) and the question asked.
QString askedPair(const ChatServer::Request &request)
{
    const QJsonArray messages = requestMessages(request);
    return messages.first().toObject().value("content").toString().split('\n').constLast() + " / "
           + messages.last().toObject().value("content").toString();
}

QStringList askedPairs(const QList<ChatServer::Request> &requests)
{
    QStringList pairs;
    for (const ChatServer::Request &request : requests)
        pairs << askedPair(request);
    return pairs;
}

// Sends each request of a survey run to the address listed for its place in
// the run, the rest to the fallback. Every child a runner makes is the
// requester of its next request, made just before that request is sent.
class RequestRouter : public QObject
{
public:
    RequestRouter(const QList<QUrl> &routes, const QUrl &fallback)
        : routes(routes), fallback(fallback)
    {
        qApp->installEventFilter(this);
    }
    ~RequestRouter() override { ChatRequester::setEndpoint(fallback); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ChildAdded && qobject_cast<SurveyRunner *>(watched))
            ChatRequester::setEndpoint(routes.value(next++, fallback));
        return false;
    }

private:
    QList<QUrl> routes;
    QUrl fallback;
    int next = 0;
};

// A project of two personas and two text questions; the run asks
// Ann/Q1, Ann/Q2, Bob/Q1, Bob/Q2, and the test's reply goes to Ann/Q2.
struct Survey
{
    int q1 = -1;
    int q2 = -1;

    bool fill(const QSqlDatabase &db)
    {
        q1 = addQuestion(db, 1, "Q1", "text");
        q2 = addQuestion(db, 2, "Q2", "text");
        return addPersona(db, "a", "Ann", "Ann text") && addPersona(db, "b", "Bob", "Bob text") && q1 > 0
               && q2 > 0;
    }
    QString row(const QString &persona, int question, const QString &text) const
    {
        return QStringLiteral(R"(%1 %2 "%3" NULL NULL)").arg(persona).arg(question).arg(text);
    }
};

} // namespace

class TestFailingServers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void serverBehaviour_data();
    void serverBehaviour();
    void windowRespondsWhileReplyIsSlow();

private:
    // Runs a survey from the window and waits until it has ended.
    bool runToEnd(MainWindow &window, int timeoutMs = 15000);

    std::unique_ptr<ChatServer> healthy;
};

void TestFailingServers::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
    setTestMode(false);
}

void TestFailingServers::init()
{
    healthy = std::make_unique<ChatServer>(ChatServer::Transport::Http);
    QVERIFY2(healthy->start(), qPrintable(healthy->errorString()));
    healthy->setFallback(ChatServer::contentReply(QStringLiteral("fine")));
    ChatRequester::setEndpoint(healthy->url());
    storeApiKey(kKey);
    QCOMPARE(loadApiKey(), kKey);
}

void TestFailingServers::cleanup()
{
    healthy.reset();
}

void TestFailingServers::cleanupTestCase()
{
    ChatRequester::setEndpoint(QUrl());
}

bool TestFailingServers::runToEnd(MainWindow &window, int timeoutMs)
{
    if (!startSurveyRun(window))
        return false;
    return QTest::qWaitFor([&window] { return !window.surveyRunner(); }, timeoutMs);
}

void TestFailingServers::serverBehaviour_data()
{
    QTest::addColumn<int>("route");
    QTest::addColumn<ChatServer::Reply>("reply"); // for Route::Queued
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("answer");           // recorded text of a usable reply
    QTest::addColumn<int>("code");                 // transport error of an unusable one

    const auto none = ChatServer::Reply();
    const auto queued = int(Route::Queued);

    QTest::newRow("connection refused")
        << int(Route::Refused) << none << false << QString() << int(QNetworkReply::ConnectionRefusedError);

    ChatServer::Reply reset = ChatServer::contentReply(QStringLiteral("cut off before the end of this text"));
    reset.delivery = ChatServer::Reply::Delivery::ResetMidBody;
    QTest::newRow("reset mid-body")
        << queued << reset << false << QString() << int(QNetworkReply::RemoteHostClosedError);

    ChatServer::Reply unauthorized =
        ChatServer::jsonReply(R"({"error":{"message":"Incorrect API key provided"}})", 401);
    unauthorized.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer")));
    QTest::newRow("HTTP 401 with body")
        << queued << unauthorized << false << QString() << int(QNetworkReply::AuthenticationRequiredError);

    ChatServer::Reply tooMany = ChatServer::jsonReply(R"({"error":{"message":"Rate limit reached"}})", 429);
    tooMany.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("1")));
    QTest::newRow("HTTP 429 with body")
        << queued << tooMany << false << QString() << int(QNetworkReply::UnknownContentError);

    QTest::newRow("HTTP 500 with body")
        << queued << ChatServer::jsonReply(R"({"error":{"message":"The server had an error"}})", 500) << false
        << QString() << int(QNetworkReply::InternalServerError);

    // Cut off once past the limit: neither held whole, nor shown, nor stored.
    const QString big = QString(20 * 1024 * 1024, QLatin1Char('w'));
    QTest::newRow("20 MB body")
        << queued << ChatServer::contentReply(big) << false << QString() << int(QNetworkReply::OperationCanceledError);

    // Latin-1 where UTF-8 belongs: the body does not read as JSON, so the
    // answer is an empty text, like any other reply without a usable message.
    QByteArray latin1 = ChatServer::completionBody(QStringLiteral("cafe"));
    latin1.replace("cafe", "caf\xe9 \xff\xfe");
    QTest::newRow("body not UTF-8") << queued << ChatServer::jsonReply(latin1) << true << QString() << 0;

    ChatServer::Reply slow = ChatServer::contentReply(QStringLiteral("slowly, in pieces"));
    slow.delivery = ChatServer::Reply::Delivery::Slow;
    slow.chunkSize = 7;
    slow.chunkDelayMs = 2;
    QTest::newRow("slow, in small pieces") << queued << slow << true << QStringLiteral("slowly, in pieces") << 0;

    QTest::newRow("self-signed certificate")
        << int(Route::SelfSigned) << none << false << QString() << int(QNetworkReply::SslHandshakeFailedError);
}

void TestFailingServers::serverBehaviour()
{
    QFETCH(int, route);
    QFETCH(ChatServer::Reply, reply);
    QFETCH(bool, usable);
    QFETCH(QString, answer);
    QFETCH(int, code);

    MainWindow window;
    QSqlDatabase db = window.database();
    Survey survey;
    QVERIFY(survey.fill(db));

    ChatServer tls(ChatServer::Transport::Https);
    std::unique_ptr<RequestRouter> router;
    if (route == int(Route::Queued)) {
        healthy->enqueue(ChatServer::contentReply(QStringLiteral("one")));
        healthy->enqueue(reply);
    } else {
        QUrl elsewhere = ChatServer::refusingUrl();
        if (route == int(Route::SelfSigned)) {
            QVERIFY2(tls.start(), qPrintable(tls.errorString()));
            tls.setFallback(ChatServer::contentReply(QStringLiteral("must not arrive")));
            elsewhere = tls.url();
        }
        healthy->enqueue(ChatServer::contentReply(QStringLiteral("one")));
        router = std::make_unique<RequestRouter>(QList<QUrl>{healthy->url(), elsewhere}, healthy->url());
    }
    healthy->enqueue(ChatServer::contentReply(QStringLiteral("three")));
    healthy->enqueue(ChatServer::contentReply(QStringLiteral("four")));

    LogCapture capture;
    QVERIFY(runToEnd(window, 30000));
    router.reset();

    // The run ended and gave the controls back.
    QVERIFY(window.findChild<QPushButton *>("runSurveyButton")->isEnabled());
    QVERIFY(menuAction(window, "&Survey", "Run")->isEnabled());
    // Each pair was asked once: no request was sent again behind the runner's back.
    QCOMPARE(healthy->requests().size(), route == int(Route::Queued) ? 4 : 3);
    QCOMPARE(healthy->pendingReplies(), 0);
    QCOMPARE(tls.requests().size(), 0);

    QStringList rows{survey.row("a", survey.q1, "one")};
    if (usable)
        rows << survey.row("a", survey.q2, answer);
    rows << survey.row("b", survey.q1, "three") << survey.row("b", survey.q2, "four");
    QCOMPARE(responseRows(db), rows);

    // Only the failure is logged, with its transport code.
    const QStringList errors = capture.warnings().filter(QStringLiteral("survey error:"));
    QCOMPARE(errors.size(), usable ? 0 : 1);
    if (!usable) {
        QVERIFY2(errors.first().contains(QStringLiteral(" (code %1)").arg(code)), qPrintable(errors.first()));
        QVERIFY(!errors.first().contains(QStringLiteral("error\":")));
    }
    // Nothing else went wrong on the way (the offscreen platform has its own say about windows).
    QStringList others = capture.warnings();
    others.removeIf([](const QString &warning) {
        return warning.startsWith(QLatin1String("survey error:"))
               || warning.startsWith(QLatin1String("This plugin does not support"));
    });
    QCOMPARE(others, QStringList());
    const QStringList failureLines = logLines(window.chatLogWindow()).filter(QRegularExpression("^! "));
    QCOMPARE(failureLines.size(), usable ? 0 : 1);

    // The next run, against a healthy server, asks exactly what was left.
    const qsizetype before = healthy->requests().size();
    QVERIFY(runToEnd(window));
    const QStringList again = askedPairs(healthy->requests().mid(before));
    QCOMPARE(again, usable ? QStringList() : QStringList{QStringLiteral("Ann text / Q2")});
    QCOMPARE(responseRows(db).size(), 4);
}

void TestFailingServers::windowRespondsWhileReplyIsSlow()
{
    MainWindow window;
    QSqlDatabase db = window.database();
    Survey survey;
    QVERIFY(survey.fill(db));

    ChatServer::Reply slow = ChatServer::contentReply(QStringLiteral("a slow answer, a few bytes at a time"));
    slow.delivery = ChatServer::Reply::Delivery::Slow;
    slow.chunkSize = 4;
    slow.chunkDelayMs = 5;
    healthy->enqueue(ChatServer::contentReply(QStringLiteral("one")));
    healthy->enqueue(slow);

    // While the slow reply is on its way the event loop keeps running: a timer
    // fires, and events posted to the window reach it.
    const QEvent::Type probe = QEvent::Type(QEvent::registerEventType());
    int ticksInFlight = 0;
    int probesDeliveredInFlight = 0;
    struct ProbeFilter : QObject
    {
        std::function<void()> onProbe;
        QEvent::Type type;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == type)
                onProbe();
            return false;
        }
    } filter;
    filter.type = probe;
    auto slowInFlight = [&] {
        return window.surveyRunner() && healthy->requests().size() == 2 && responseRows(db).size() == 1;
    };
    filter.onProbe = [&] {
        if (slowInFlight())
            ++probesDeliveredInFlight;
    };
    window.installEventFilter(&filter);

    QTimer timer;
    timer.setInterval(1);
    connect(&timer, &QTimer::timeout, this, [&] {
        if (!slowInFlight())
            return;
        ++ticksInFlight;
        QCoreApplication::postEvent(&window, new QEvent(probe));
    });
    timer.start();

    QVERIFY(runToEnd(window));
    timer.stop();
    window.removeEventFilter(&filter);

    QVERIFY2(ticksInFlight >= 2, qPrintable(QString::number(ticksInFlight)));
    QVERIFY2(probesDeliveredInFlight >= 1, qPrintable(QString::number(probesDeliveredInFlight)));
    QCOMPARE(responseRows(db).value(1), survey.row("a", survey.q2, "a slow answer, a few bytes at a time"));
    QCOMPARE(responseRows(db).size(), 4);
}

QTEST_MAIN(TestFailingServers)
#include "tst_failingservers.moc"
