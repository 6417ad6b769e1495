#include "survey/chatlogwindow.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <limits>

ChatLogWindow::ChatLogWindow(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(tr("Chat Log"));
    auto *layout = new QVBoxLayout(this);
    textView = new QPlainTextEdit;
    textView->setObjectName(QStringLiteral("textView"));
    textView->setReadOnly(true);
    // The newest lines only: what was asked and answered is in the project.
    textView->setMaximumBlockCount(maxLines);
    layout->addWidget(textView);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(500, 400);

    flushTimer.setSingleShot(true);
    connect(&flushTimer, &QTimer::timeout, this, &ChatLogWindow::showStep);
}

ChatLogWindow::~ChatLogWindow() = default;

void ChatLogWindow::appendLine(const QString &text)
{
    const int lines = int(text.count(QLatin1Char('\n'))) + 1;
    pending.push_back({text, lines});
    pendingLines += lines;
    // Lines that would only be pushed out again are never shown.
    while (pending.size() > 1 && pendingLines - pending.front().lines >= maxLines) {
        pendingLines -= pending.front().lines;
        pending.pop_front();
    }
    if (!flushTimer.isActive())
        flushTimer.start(flushIntervalMs);
}

void ChatLogWindow::flush()
{
    flushTimer.stop();
    showPending(std::numeric_limits<int>::max());
}

void ChatLogWindow::showStep()
{
    showPending(linesPerStep);
    // The rest of a backlog follows as soon as the events waiting meanwhile are handled.
    if (!pending.empty())
        flushTimer.start(0);
}

void ChatLogWindow::showPending(int most)
{
    if (pending.empty())
        return;

    QString text;
    int incoming = 0;
    while (!pending.empty() && incoming < most) {
        Entry &entry = pending.front();
        if (incoming > 0)
            text += QLatin1Char('\n');
        text += entry.text;
        incoming += entry.lines;
        pendingLines -= entry.lines;
        pending.pop_front();
    }

    // The oldest lines go before the new ones come, in one edit: the document's
    // own limit would lay out every line it removes.
    QTextDocument *document = textView->document();
    const int present = document->isEmpty() ? 0 : document->blockCount();
    const int excess = present + incoming - maxLines;
    if (excess > 0 && present > 0) {
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        if (excess >= present)
            cursor.setPosition(document->characterCount() - 1, QTextCursor::KeepAnchor);
        else
            cursor.setPosition(document->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.endEditBlock();
    }
    textView->appendPlainText(text);
}
