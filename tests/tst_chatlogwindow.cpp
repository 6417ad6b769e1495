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
    window.appendLine("-> [{\"role\":\"user\"}]");
    window.appendLine("-> {\n    \"model\": \"m\"\n}");
    window.appendLine("! failed");

    auto *view = window.findChild<QPlainTextEdit *>("textView");
    QVERIFY(view);
    QCOMPARE(view->toPlainText(),
             QString("-> [{\"role\":\"user\"}]\n-> {\n    \"model\": \"m\"\n}\n! failed"));
    // The indented body is several lines of the view, the first starting with "-> ".
    QCOMPARE(view->document()->blockCount(), 5);
    QCOMPARE(view->document()->findBlockByNumber(1).text(), QString("-> {"));
}

void TestChatLogWindow::closeButtonDestroysIt()
{
    QPointer<ChatLogWindow> window = new ChatLogWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    auto *buttons = window->findChild<QDialogButtonBox *>();
    QVERIFY(buttons);
    buttons->button(QDialogButtonBox::Close)->click();
    QTRY_VERIFY(window.isNull());
}

QTEST_MAIN(TestChatLogWindow)
#include "tst_chatlogwindow.moc"
