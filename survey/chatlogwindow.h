#pragma once

#include <QDialog>

class QPlainTextEdit;

// Shows, as plain text, everything a survey run sends and receives.
class ChatLogWindow : public QDialog
{
    Q_OBJECT

public:
    explicit ChatLogWindow(QWidget *parent = nullptr);
    ~ChatLogWindow() override;

    void appendLine(const QString &text);

    // The most lines the log keeps; older ones give way.
    static constexpr int maxLines = 20000;

private:
    QPlainTextEdit *textView = nullptr;
};
