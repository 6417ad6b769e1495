#include "app/mainwindow.h"

#include "results/answertext.h"

#include <QHeaderView>
#include <QSqlQuery>
#include <QTableWidget>
#include <QVariant>

#include <vector>

namespace {

const auto kSelectPersonas = QStringLiteral("SELECT uuid,name FROM personas ORDER BY name");
// reasoning_required is read but every question gets its reasoning column.
const auto kSelectQuestions =
    QStringLiteral("SELECT question_id,prompt,reasoning_required FROM questions ORDER BY order_num");

struct GridPersona
{
    QString uuid;
    QString name;
};

struct GridQuestion
{
    int id;
    QString prompt;
};

bool readPersonas(const QSqlDatabase &db, std::vector<GridPersona> &personas)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(kSelectPersonas))
        return false;
    while (query.next())
        personas.push_back({query.value(0).toString(), query.value(1).toString()});
    return true;
}

bool readQuestions(const QSqlDatabase &db, std::vector<GridQuestion> &questions)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(kSelectQuestions))
        return false;
    while (query.next())
        questions.push_back({query.value(0).toInt(), query.value(1).toString()});
    return true;
}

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

    std::vector<GridPersona> personas;
    std::vector<GridQuestion> questions;
    if (!readPersonas(projectDb, personas) || !readQuestions(projectDb, questions))
        return;

    QHash<QString, int> personaRows;
    personaRows.reserve(qsizetype(personas.size()));
    for (size_t r = 0; r < personas.size(); ++r)
        personaRows.insert(personas[r].uuid, int(r));
    QHash<int, int> questionColumns;
    for (size_t i = 0; i < questions.size(); ++i)
        questionColumns.insert(questions[i].id, int(i));
    // One read of the responses for the whole grid; a pair without one shows empty cells.
    const std::vector<AnswerText> answers =
        latestAnswerGrid(projectDb, personaRows, questionColumns, personas.size(), questions.size())
            .value_or(std::vector<AnswerText>(personas.size() * questions.size()));

    const int rows = int(personas.size());
    const int columns = 2 * int(questions.size()) + 1;
    resultsTable->setRowCount(rows);
    resultsTable->setColumnCount(columns);

    QStringList headers{QStringLiteral("Persona")};
    for (const GridQuestion &question : questions)
        headers << question.prompt << tr("Reasoning for %1").arg(question.prompt);
    resultsTable->setHorizontalHeaderLabels(headers);

    resultsTable->setUpdatesEnabled(false);
    for (int r = 0; r < rows; ++r) {
        const GridPersona &persona = personas[size_t(r)];
        resultsTable->setVerticalHeaderItem(r, new QTableWidgetItem(persona.name));
        resultsTable->setItem(r, 0, new QTableWidgetItem(persona.name));
        for (int i = 0; i < int(questions.size()); ++i) {
            const AnswerText &cell = answers[size_t(r) * questions.size() + size_t(i)];
            resultsTable->setItem(r, 2 * i + 1, new QTableWidgetItem(cell.answer));
            resultsTable->setItem(r, 2 * i + 2, new QTableWidgetItem(cell.reasoning));
        }
    }

    resultsTable->setUpdatesEnabled(true);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
}
