#include "app/mainwindow.h"

#include "questionnaire/questionstore.h"
#include "questionnaire/questiontablemodel.h"

#include <QComboBox>
#include <QGroupBox>
#include <QSqlRecord>
#include <QTableView>

namespace {

const auto kQuestionsTable = QStringLiteral("questions");

// Kept in the table for project files; the list does not show them.
const char *const kHiddenColumns[] = {
    "question_id",       "description",    "model",
    "temperature",       "search_enabled", "depends_on_question_id",
    "depends_on_answer", "serial",         "created_at",
    "modified_at",
};

QuestionNumber numberOfRow(const QSqlTableModel *model, int row)
{
    const QSqlRecord record = model->record(row);
    return {record.value(QStringLiteral("question_id")).toInt(),
            record.value(QStringLiteral("order_num")).toInt()};
}

} // namespace

void MainWindow::loadQuestions()
{
    if (!projectDb.isOpen())
        return;

    if (!questionModel) {
        auto *model = new QuestionTableModel(this, projectDb);
        connect(model, &QuestionTableModel::rowWritten, this, &MainWindow::markDirty);
        questionModel = model;
        questionModel->setTable(kQuestionsTable);
        questionModel->setEditStrategy(QSqlTableModel::OnFieldChange);
        questionModel->setSort(questionModel->fieldIndex(QStringLiteral("order_num")), Qt::AscendingOrder);
        questionView->setModel(questionModel);
        for (const char *column : kHiddenColumns)
            questionView->setColumnHidden(questionModel->fieldIndex(QLatin1String(column)), true);
    }
    questionModel->select();

    if (conversationQuestionCombo) {
        conversationQuestionCombo->clear();
        const QList<QuestionNumber> numbers = listQuestionNumbers(projectDb);
        for (const QuestionNumber &number : numbers)
            conversationQuestionCombo->addItem(QString::number(number.orderNum), number.id);
        conversationBox->setVisible(questionModel->rowCount() > 0);
    }

    loadResults();
}

void MainWindow::insertQuestion(const QString &prompt, const QString &type, bool reasoning,
                                const QString &labels)
{
    if (!projectDb.isOpen())
        return;
    insertQuestionRow(projectDb, prompt, type, reasoning, labels);
    dirty = true;
    loadQuestions();
}

void MainWindow::updateQuestion(int id, const QString &prompt, const QString &type, bool reasoning,
                                const QString &labels)
{
    if (!projectDb.isOpen())
        return;
    updateQuestionRow(projectDb, id, prompt, type, reasoning, labels);
    dirty = true;
    loadQuestions();
}

void MainWindow::deleteQuestion()
{
    const QModelIndex current = questionView->currentIndex();
    if (!current.isValid() || !questionModel)
        return;
    deleteQuestionRow(projectDb, numberOfRow(questionModel, current.row()));
    questionModel->select();
    dirty = true;
}

void MainWindow::moveQuestionUp()
{
    const int row = questionView->currentIndex().row();
    if (row <= 0 || !questionModel)
        return;
    exchangeQuestionNumbers(projectDb, numberOfRow(questionModel, row), numberOfRow(questionModel, row - 1));
    questionModel->select();
    questionView->selectRow(row - 1);
    dirty = true;
}

void MainWindow::moveQuestionDown()
{
    const int row = questionView->currentIndex().row();
    if (!questionModel || row < 0 || row >= questionModel->rowCount() - 1)
        return;
    exchangeQuestionNumbers(projectDb, numberOfRow(questionModel, row), numberOfRow(questionModel, row + 1));
    questionModel->select();
    questionView->selectRow(row + 1);
    dirty = true;
}
