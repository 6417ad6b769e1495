#include "app/mainwindow.h"

#include "results/resultsgriddata.h"

#include <QHeaderView>
#include <QTableWidget>

namespace {

// A pair its condition keeps from being asked has no response; it shows as skipped, not as missing.
const auto kSkippedText = QStringLiteral("\u2014");

} // namespace

void MainWindow::loadResults()
{
    if (!projectDb.isOpen() || !resultsTable)
        return;

    QHeaderView *header = resultsTable->horizontalHeader();
    // Sized once at the end: resizing to contents while the columns are filled
    // re-measures every section for every label.
    header->setSectionResizeMode(QHeaderView::Interactive);
    resultsTable->clear();
    resultsTable->setRowCount(0);
    resultsTable->setColumnCount(0);

    const std::optional<ResultsGridData> grid = readResultsGrid(projectDb);
    if (!grid)
        return;
    const auto &personas = grid->personas;
    const auto &questions = grid->questions;

    const int rows = int(personas.size());
    const int columns = 2 * int(questions.size()) + 1;
    resultsTable->setRowCount(rows);
    resultsTable->setColumnCount(columns);

    QStringList headers{QStringLiteral("Persona")};
    for (const ResultsGridData::Question &question : questions)
        headers << question.prompt << tr("Reasoning for %1").arg(question.prompt);
    resultsTable->setHorizontalHeaderLabels(headers);

    resultsTable->setUpdatesEnabled(false);
    for (int r = 0; r < rows; ++r) {
        const ResultsGridData::Persona &persona = personas[size_t(r)];
        resultsTable->setVerticalHeaderItem(r, new QTableWidgetItem(persona.name));
        resultsTable->setItem(r, 0, new QTableWidgetItem(persona.name));
        for (int i = 0; i < int(questions.size()); ++i) {
            const AnswerText &cell = grid->answer(size_t(r), size_t(i));
            auto *answerItem = new QTableWidgetItem(cell.answer);
            if (grid->isSkipped(size_t(r), size_t(i))) {
                answerItem->setText(kSkippedText);
                answerItem->setToolTip(tr("skipped: condition not met"));
            }
            resultsTable->setItem(r, 2 * i + 1, answerItem);
            resultsTable->setItem(r, 2 * i + 2, new QTableWidgetItem(cell.reasoning));
        }
    }

    resultsTable->setUpdatesEnabled(true);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
}
