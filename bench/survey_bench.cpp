// Wall time of a survey run against a loopback server that answers each
// request after a fixed latency, against the ideal pairs * latency / N.
//
//   tolvane_survey_bench [PERSONAS QUESTIONS LATENCY_MS N]

#include "preferences/apikey.h"
#include "preferences/settingskeys.h"
#include "project/schema.h"
#include "support/chatserver.h"
#include "survey/chatrequester.h"
#include "survey/surveyrunner.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvane"));
    QCoreApplication::setApplicationName(QStringLiteral("TolvaneSurveyBench"));
    const int personas = argc > 1 ? atoi(argv[1]) : 200;
    const int questions = argc > 2 ? atoi(argv[2]) : 10;
    const int latency = argc > 3 ? atoi(argv[3]) : 200;
    const int parallel = argc > 4 ? atoi(argv[4]) : 16;

    ChatServer server;
    if (!server.start())
        return 1;
    server.setKeepAlive(true);
    server.setResponder([latency](const ChatServer::Request &, int) {
        ChatServer::Reply reply = ChatServer::contentReply(QStringLiteral("an answer"));
        reply.delayMs = latency;
        return reply;
    });
    ChatRequester::setEndpoint(server.url());
    storeApiKey(QStringLiteral("sk-bench"));
    QSettings().setValue(SettingsKeys::parallelRequests, parallel);

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
    db.setDatabaseName(QStringLiteral(":memory:"));
    if (!db.open())
        return 1;
    executeSchema(db);
    QSqlQuery insert(db);
    db.transaction();
    insert.prepare(QStringLiteral("INSERT INTO personas (uuid,name,attributes) VALUES (?,?,'x')"));
    for (int p = 0; p < personas; ++p) {
        insert.bindValue(0, QStringLiteral("u%1").arg(p));
        insert.bindValue(1, QStringLiteral("P%1").arg(p, 4, 10, QLatin1Char('0')));
        insert.exec();
    }
    insert.prepare(
        QStringLiteral("INSERT INTO questions (order_num,prompt,answer_type) VALUES (?,?,'text')"));
    for (int q = 0; q < questions; ++q) {
        insert.bindValue(0, q + 1);
        insert.bindValue(1, QStringLiteral("Q%1").arg(q));
        insert.exec();
    }
    db.commit();

    SurveyRunner runner(nullptr, db, nullptr);
    bool done = false;
    QObject::connect(&runner, &SurveyRunner::finished, [&done] { done = true; });
    QElapsedTimer clock;
    clock.start();
    runner.start();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double wall = double(clock.elapsed()) / 1000.0;
    const double ideal = double(personas) * questions * latency / 1000.0 / parallel;
    std::printf("%d x %d, latency %d ms, N = %d: %.2f s, ideal %.2f s, ratio %.3f, most in flight %d, "
                "connections %d\n",
                personas, questions, latency, parallel, wall, ideal, wall / ideal,
                server.maxRequestsInFlight(), server.connectionsAccepted());
    QSettings().remove(SettingsKeys::parallelRequests);
    return 0;
}
