#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>

#include <deque>

class QPlainTextEdit;

// Shows, as plain text, everything a survey run sends and receives.
class ChatLogWindow : public QDialog
{
    Q_OBJECT

public:
    explicit ChatLogWindow(QWidget *parent = nullptr);
    ~ChatLogWindow() override;

    // Lines are shown together a moment later; a run sends several per answer,
    // and laying each out as it comes would take most of the thread.
    void appendLine(const QString &text);
    // Shows every line still waiting, at once.
    void flush();

    // The most lines the log keeps; older ones give way.
    static constexpr int maxLines = 20000;
    // How long a line may wait before it is shown.
    static constexpr int flushIntervalMs = 100;
    // The most lines shown in one go; a long backlog is shown in steps, so the
    // window keeps answering in between.
    static constexpr int linesPerStep = 2000;

private:
    struct Entry
    {
        QString text;
        int lines = 0;
    };

    void showStep();
    // Shows waiting entries from the oldest, until at least `most` lines are shown.
    void showPending(int most);

    QPlainTextEdit *textView = nullptr;
    std::deque<Entry> pending;
    int pendingLines = 0;
    QTimer flushTimer;
};
