#include "app/mainwindow.h"

#include "app/testmode.h"
#include "project/failurereason.h"

#include <QFileDialog>
#include <QFileInfo>

namespace {

const auto kCsvFilter = QStringLiteral("CSV, one row per persona (*.csv)");
const auto kXlsxFilter = QStringLiteral("Excel workbook (*.xlsx)");
const auto kLongCsvFilter = QStringLiteral("Long-format CSV, one row per answer (*.csv)");

// An .xlsx name is a workbook whatever the filter; otherwise the filter decides.
ResultsFormat chosenFormat(const QString &path, const QString &filter)
{
    if (QFileInfo(path).suffix().compare(QLatin1String("xlsx"), Qt::CaseInsensitive) == 0)
        return ResultsFormat::Xlsx;
    if (filter == kLongCsvFilter)
        return ResultsFormat::LongCsv;
    if (filter == kXlsxFilter && QFileInfo(path).suffix().isEmpty())
        return ResultsFormat::Xlsx;
    return ResultsFormat::Csv;
}

} // namespace

void MainWindow::exportResults()
{
    if (isTestMode())
        return;
    QString filter;
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Export Results"), QString(),
        QStringList{kCsvFilter, kXlsxFilter, kLongCsvFilter}.join(QStringLiteral(";;")), &filter);
    if (path.isEmpty())
        return;
    exportResultsToFile(path, chosenFormat(path, filter));
}

bool MainWindow::exportResultsToFile(const QString &path, ResultsFormat format)
{
    QString error = QStringLiteral("no project is open");
    if (projectDb.isOpen() && ::exportResults(projectDb, path, format, &error)) {
        showStatus(tr("Exported the results to %1").arg(displayName(path)));
        return true;
    }
    qWarning("results export failed: %s", qPrintable(error));
    showFailure(failureMessage(QStringLiteral("export"), path, error, FileUse::Writing));
    return false;
}
