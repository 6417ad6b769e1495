#include "survey/chatlogwindow.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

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
}

ChatLogWindow::~ChatLogWindow() = default;

void ChatLogWindow::appendLine(const QString &text)
{
    textView->appendPlainText(text);
}
