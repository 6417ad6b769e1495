#include "app/mainwindow.h"

#include "survey/chatlogwindow.h"
#include "survey/surveyrunner.h"

#include <QAction>
#include <QPushButton>

void MainWindow::runSurvey()
{
    if (!projectDb.isOpen() || runner)
        return;

    runAction->setEnabled(false);
    runSurveyButton->setEnabled(false);

    // An open log is reused, so a new run's lines follow the earlier ones. The
    // guarded chatLog forgets the window once it is closed and destroyed.
    if (!chatLog) {
        chatLog = new ChatLogWindow(this);
        chatLog->setAttribute(Qt::WA_DeleteOnClose);
    }
    chatLog->show();

    runner = new SurveyRunner(this, projectDb, chatLog, this);
    SurveyRunner *run = runner;
    connect(run, &SurveyRunner::finished, this, [this, run] {
        runAction->setEnabled(true);
        runSurveyButton->setEnabled(true);
        run->deleteLater();
        if (runner == run)
            runner = nullptr;
        loadResults();
    });
    runner->start();
}
