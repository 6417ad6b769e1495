/*
 * Drives a real ChatLogWindow through its public calls and checks what its text view and button
 * box hold, finding both by child lookup. Text goes in through appendLine() and reaches the view
 * later, either on the window's own timer or at once through flush(), so the tests poll with the
 * QTRY macros before they compare. The data-driven test numbers its lines from 0, so the first and
 * last visible line prove which ones were dropped.
 */
#include "survey/chatlogwindow.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QtTest>

class TestChatLogWindow : public QObject
{
    Q_OBJECT

private slots:
    void opensEmptyAndReadOnly();
    void linesAppendBelow();
    void closeButtonDestroysIt();
    void keepsTheNewestLines_data();
    void keepsTheNewestLines();
};

void TestChatLogWindow::opensEmptyAndReadOnly()
{
    ChatLogWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QString("Chat Log"));
    QCOMPARE(window.size(), QSize(500, 400));
    QVERIFY(!window.isModal());

    auto *view = window.findChild<QPlainTextEdit *>("textView");
    QVERIFY(view);
    QVERIFY(view->isReadOnly());
    QVERIFY(view->toPlainText().isEmpty());

    auto *buttons = window.findChild<QDialogButtonBox *>();
    QVERIFY(buttons);
    QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Close);
}

void TestChatLogWindow::linesAppendBelow()
{
    ChatLogWindow window;
    // An empty line is a line of its own, first or not.
    window.appendLine("");
    window.appendLine("-> [{\"role\":\"user\"}]");
    window.appendLine("-> {\n    \"model\": \"m\"\n}");
    window.appendLine("");
    window.appendLine("! failed");

    auto *view = window.findChild<QPlainTextEdit *>("textView");
    QVERIFY(view);
    // Shown a moment later without being asked.
    QTRY_COMPARE(view->toPlainText(),
                 QString("\n-> [{\"role\":\"user\"}]\n-> {\n    \"model\": \"m\"\n}\n\n! failed"));
    // The indented body is several lines of the view, the first starting with "-> ".
    QCOMPARE(view->document()->blockCount(), 7);
    // Blocks count from 0: block 0 is the empty first line, 1 the messages line, 2 to 4 the
    // three-line body, 5 the second empty line and 6 the failure, which makes the 7 above.
    QCOMPARE(view->document()->findBlockByNumber(2).text(), QString("-> {"));
}

void TestChatLogWindow::closeButtonDestroysIt()
{
    // On the heap, because the attribute set next makes closing delete the window. The QPointer
    // turns null when that happens, which is what the last check waits for.
    QPointer<ChatLogWindow> window = new ChatLogWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    auto *buttons = window->findChild<QDialogButtonBox *>();
    QVERIFY(buttons);
    buttons->button(QDialogButtonBox::Close)->click();
    QTRY_VERIFY(window.isNull());
}

void TestChatLogWindow::keepsTheNewestLines_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("linesPerEntry");
    // The entries reach the view in this many shows, the last one by the log's own timer.
    QTest::addColumn<int>("shows");

    QTest::newRow("one below the limit") << ChatLogWindow::maxLines - 1 << 1 << 1;
    QTest::newRow("at the limit") << ChatLogWindow::maxLines << 1 << 1;
    QTest::newRow("one over") << ChatLogWindow::maxLines + 1 << 1 << 1;
    QTest::newRow("far over") << 30000 << 1 << 1;
    // An indented body is several lines, and the limit counts lines, not entries.
    QTest::newRow("entries of three lines") << 8000 << 3 << 1;
    // Lines already shown give way to later ones.
    QTest::newRow("one over, shown in two") << ChatLogWindow::maxLines + 1 << 1 << 2;
    // Each show takes (50000 + 6) / 7 = 7143 entries. Six flushes cover 42858 of them and the
    // timer brings the last 7142.
    QTest::newRow("far over, shown in seven") << 50000 << 1 << 7;
    // 27003 lines in all, so the first one kept is 7003, the middle line of entry 2334: the cut
    // may fall inside an entry.
    QTest::newRow("three-line entries, shown in five") << 9001 << 3 << 5;
    // A single entry longer than the whole log keeps its newest lines.
    QTest::newRow("one entry over the limit") << 1 << ChatLogWindow::maxLines + 7 << 1;
    QTest::newRow("one over the limit after others") << 2 << ChatLogWindow::maxLines << 2;
}

void TestChatLogWindow::keepsTheNewestLines()
{
    QFETCH(int, entries);
    QFETCH(int, linesPerEntry);
    QFETCH(int, shows);

    ChatLogWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *view = window.findChild<QPlainTextEdit *>("textView");
    QVERIFY(view);
    // Rounded up, so that at most shows - 1 flushes happen in the loop and a remainder is left for
    // the timer.
    const int perShow = (entries + shows - 1) / shows;
    for (int e = 0; e < entries; ++e) {
        QStringList lines;
        for (int l = 0; l < linesPerEntry; ++l)
            lines << QStringLiteral("line %1").arg(e * linesPerEntry + l);
        window.appendLine(lines.join(QLatin1Char('\n')));
        if ((e + 1) % perShow == 0 && e + 1 < entries)
            window.flush();
    }

    const int total = entries * linesPerEntry;
    const int kept = qMin(total, ChatLogWindow::maxLines);
    // Pins the limit itself, since some rows use fixed entry counts that are over it only while it
    // is 20000.
    QCOMPARE(ChatLogWindow::maxLines, 20000);
    // Waits for the newest line first. Until the timer has delivered the remaining entries, the
    // count and the first line would still be those of an earlier show.
    QTRY_COMPARE(view->document()->lastBlock().text(), QStringLiteral("line %1").arg(total - 1));
    QCOMPARE(view->document()->blockCount(), kept);
    QCOMPARE(view->document()->firstBlock().text(), QStringLiteral("line %1").arg(total - kept));
    QCOMPARE(view->document()->lastBlock().text(), QStringLiteral("line %1").arg(total - 1));
}

QTEST_MAIN(TestChatLogWindow)
#include "tst_chatlogwindow.moc"
