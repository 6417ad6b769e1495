#include "app/mainwindow.h"

#include "app/testmode.h"
#include "preferences/preferencesdialog.h"

void MainWindow::showPreferences()
{
    if (isTestMode())
        return;
    PreferencesDialog dialog(this);
    dialog.exec(); // the dialog writes its own values; the result needs no answer
}
