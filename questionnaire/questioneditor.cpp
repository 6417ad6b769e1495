#include "app/mainwindow.h"

#include "app/testmode.h"
#include "questionnaire/questiondialog.h"

#include <QSqlRecord>
#include <QSqlTableModel>

void MainWindow::editQuestion(int row)
{
    int id = -1;
    QString prompt;
    QString type;
    QString labels;
    bool reasoning = true;
    // Without a model (the project database could not be created) every row is a new question.
    if (questionModel && row >= 0 && row < questionModel->rowCount()) {
        const QSqlRecord record = questionModel->record(row);
        id = record.value(QStringLiteral("question_id")).toInt();
        prompt = record.value(QStringLiteral("prompt")).toString();
        type = record.value(QStringLiteral("answer_type")).toString();
        labels = record.value(QStringLiteral("labels")).toString();
        reasoning = record.value(QStringLiteral("reasoning_required")).toInt() != 0;
    }

    if (isTestMode() && id < 0) {
        insertQuestion(QStringLiteral("Test question?"), QStringLiteral("text"), false);
        return;
    }

    QuestionDialog dialog(projectDb, prompt, type, labels, reasoning, this);
    if (isTestMode())
        dialog.setAttribute(Qt::WA_DontShowOnScreen);
    if (dialog.exec() != QDialog::Accepted)
        return;

    if (id >= 0)
        updateQuestion(id, dialog.prompt(), dialog.answerType(), dialog.reasoning(), dialog.labels());
    else
        insertQuestion(dialog.prompt(), dialog.answerType(), dialog.reasoning(), dialog.labels());
}
