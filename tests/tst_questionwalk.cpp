#include "survey/questionwalk.h"

#include <QtTest>

namespace {

// One question of a walk: "ask", "answered" (has a response already),
// "skip", "fails" (its request fails), "unreadable" (its response count
// cannot be read) or "after N" (asked once question N has an answer).
struct Question
{
    QString kind;
    int dependsOn = -1;
};

QList<Question> questionsFrom(const QStringList &rows)
{
    QList<Question> questions;
    for (const QString &row : rows) {
        if (row.startsWith(QLatin1String("after ")))
            questions.append({QStringLiteral("after"), row.mid(6).toInt()});
        else
            questions.append({row});
    }
    return questions;
}

} // namespace

class TestQuestionWalk : public QObject
{
    Q_OBJECT

private slots:
    void walk_data();
    void walk();
};

void TestQuestionWalk::walk_data()
{
    QTest::addColumn<QStringList>("questions");
    QTest::addColumn<QList<int>>("asked");    // in the order handed out
    QTest::addColumn<int>("responseLookups"); // how often the walk asked whether a pair is answered

    // clang-format off
    QTest::newRow("no questions") << QStringList{} << QList<int>{} << 0;
    QTest::newRow("every question asked, each looked up once") << QStringList{"ask", "ask", "ask"} << QList<int>{0, 1, 2} << 3;
    QTest::newRow("answered ones passed over") << QStringList{"ask", "answered", "ask"} << QList<int>{0, 2} << 3;
    QTest::newRow("a failed request is not asked again") << QStringList{"fails", "ask"} << QList<int>{0, 1} << 2;
    QTest::newRow("unreadable count left for a later run") << QStringList{"unreadable", "ask"} << QList<int>{1} << 2;
    QTest::newRow("skipped ones passed over") << QStringList{"skip", "ask"} << QList<int>{1} << 2;
    QTest::newRow("waits for an answer earlier in the list") << QStringList{"ask", "after 0"} << QList<int>{0, 1} << 2;
    QTest::newRow("waits for an answer later in the list") << QStringList{"after 2", "ask", "ask"} << QList<int>{1, 2, 0} << 4;
    QTest::newRow("waits in vain for a failed answer") << QStringList{"after 1", "fails", "ask"} << QList<int>{1, 2} << 4;
    // The second pass leaves the failed question alone.
    QTest::newRow("failed question not asked on the second pass") << QStringList{"after 1", "ask", "fails"} << QList<int>{1, 2, 0} << 4;
    QTest::newRow("a chain takes one pass per link") << QStringList{"after 1", "after 2", "ask"} << QList<int>{2, 1, 0} << 6;
    QTest::newRow("a wait that no answer ends") << QStringList{"after 1", "skip"} << QList<int>{} << 2;
    // clang-format on
}

void TestQuestionWalk::walk()
{
    QFETCH(QStringList, questions);
    QFETCH(QList<int>, asked);
    QFETCH(int, responseLookups);

    const QList<Question> walkQuestions = questionsFrom(questions);
    QSet<int> answered;
    for (int i = 0; i < walkQuestions.size(); ++i) {
        if (walkQuestions[i].kind == QLatin1String("answered"))
            answered.insert(i);
    }
    int lookups = 0;
    bool runaway = false;
    const auto unanswered = [&](int i) {
        // A walk that goes round for ever ends here: every question then reads as answered.
        if (++lookups > 100) {
            runaway = true;
            return false;
        }
        return !answered.contains(i) && walkQuestions[i].kind != QLatin1String("unreadable");
    };
    const auto decide = [&](int i) {
        const Question &question = walkQuestions[i];
        if (question.kind == QLatin1String("skip"))
            return AskDecision::Skip;
        if (question.kind == QLatin1String("after"))
            return answered.contains(question.dependsOn) ? AskDecision::Ask : AskDecision::Wait;
        return AskDecision::Ask;
    };

    QuestionWalk walk(int(walkQuestions.size()));
    QList<int> handedOut;
    for (int next = walk.next(unanswered, decide); next >= 0; next = walk.next(unanswered, decide)) {
        QVERIFY2(handedOut.size() <= walkQuestions.size(), "a question was handed out twice");
        handedOut << next;
        if (walkQuestions[next].kind != QLatin1String("fails")) {
            answered.insert(next);
            walk.answerRecorded();
        }
    }
    QVERIFY(!runaway);
    QCOMPARE(handedOut, asked);
    QCOMPARE(lookups, responseLookups);
    // A finished walk stays finished.
    QCOMPARE(walk.next(unanswered, decide), -1);
}

QTEST_GUILESS_MAIN(TestQuestionWalk)
#include "tst_questionwalk.moc"
