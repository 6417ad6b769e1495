#include "app/mainwindow.h"

#include "app/testmode.h"
#include "preferences/servicetarget.h"
#include "survey/chatlogwindow.h"
#include "survey/runestimate.h"
#include "survey/surveyrunner.h"

#include <QAction>
#include <QMessageBox>
#include <QPushButton>

bool MainWindow::confirmRun()
{
    if (isTestMode())
        return true;
    const RunEstimate estimate = estimateRun(projectDb);
    // Nothing to ask: the run ends at once and costs nothing.
    if (estimate.requests == 0)
        return true;

    const ServiceTarget target = currentServiceTarget();
    if (target.builtIn && target.apiKey.isEmpty()) {
        QMessageBox box(QMessageBox::Warning, tr("Run Survey"),
                        tr("No API key is set. Open Settings › Preferences to add it."), QMessageBox::Cancel,
                        this);
        QPushButton *open = box.addButton(tr("Open Preferences"), QMessageBox::AcceptRole);
        box.setDefaultButton(open);
        box.exec();
        if (box.clickedButton() == open)
            showPreferences();
        return false;
    }

    QMessageBox box(QMessageBox::Question, tr("Run Survey"),
                    tr("Ask %1 questions: %2 personas × %3 questions, about %4 tokens?")
                        .arg(estimate.requests)
                        .arg(estimate.personas)
                        .arg(estimate.questions)
                        .arg(estimate.tokens),
                    QMessageBox::Cancel, this);
    QPushButton *run = box.addButton(tr("Run"), QMessageBox::AcceptRole);
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    return box.clickedButton() == run;
}

void MainWindow::runSurvey()
{
    if (!projectDb.isOpen() || runner)
        return;
    if (!confirmRun())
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
