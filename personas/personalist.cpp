#include "app/mainwindow.h"

#include "personas/doubleclickforwarder.h"
#include "personas/personastore.h"
#include "personas/tags.h"
#include "project/scopedconnection.h"
#include "project/tables.h"

#include <QComboBox>
#include <QDebug>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVariant>

namespace {

const auto kPackConnection = QStringLiteral("pack");
const auto kAllTags = QStringLiteral("All");

// The tag the persona rows are filtered by; none for "All".
QString activeFilter(const QString &text)
{
    return text == kAllTags ? QString() : text;
}

} // namespace

void MainWindow::refillTagFilter(const QSqlDatabase &db)
{
    const QString remembered = tagFilter->currentText();
    const QSignalBlocker blocker(tagFilter);
    tagFilter->clear();
    tagFilter->addItem(kAllTags);
    if (db.isValid())
        tagFilter->addItems(readTagNames(db));
    tagFilter->setCurrentText(remembered);
}

void MainWindow::fillPersonaTable(const std::vector<PersonaRow> &rows)
{
    personaTable->setUpdatesEnabled(false);
    personaTable->setRowCount(int(rows.size()));
    for (int row = 0; row < int(rows.size()); ++row) {
        const PersonaRow &persona = rows[size_t(row)];
        personaTable->setItem(row, 0, new QTableWidgetItem(persona.name));
        auto *uuidItem = new QTableWidgetItem(persona.uuid.left(8));
        uuidItem->setData(Qt::UserRole, persona.uuid);
        personaTable->setItem(row, 1, uuidItem);
        personaTable->setItem(row, 2, new QTableWidgetItem(persona.tags));
        auto *narrative = new QPlainTextEdit(persona.attributes);
        narrative->setReadOnly(true);
        narrative->setFixedHeight(60);
        // The editor takes the mouse; a double-click on it still opens the persona.
        auto *forwarder = new DoubleClickForwarder(narrative->viewport());
        connect(forwarder, &DoubleClickForwarder::doubleClicked, this, [this, row] { editPersona(row, 3); });
        personaTable->setCellWidget(row, 3, narrative);
        personaTable->setItem(row, 4, new QTableWidgetItem(persona.created));
        personaTable->setItem(row, 5, new QTableWidgetItem(persona.modified));
    }
    personaTable->setUpdatesEnabled(true);
}

void MainWindow::loadProject()
{
    personaTable->clearContents();
    personaTable->setRowCount(0);
    if (!projectDb.isOpen())
        return;

    loadBoilerplate();

    const bool withTags = hasTable(projectDb, QStringLiteral("tags"));
    refillTagFilter(withTags ? projectDb : QSqlDatabase());

    QString error;
    const auto rows = readPersonaRows(projectDb, activeFilter(tagFilter->currentText()), withTags, &error);
    if (!rows) {
        qWarning() << error;
        return;
    }
    fillPersonaTable(*rows);

    conversationPersonaCombo->clear();
    for (const PersonaChoice &choice : readPersonaChoices(projectDb))
        conversationPersonaCombo->addItem(choice.name, choice.uuid);

    loadQuestions();
}

void MainWindow::loadPack(const QString &path)
{
    currentPackPath = path;
    personaTable->clearContents();
    personaTable->setRowCount(0);

    // Browsing only reads: a missing path must not turn into a new empty file.
    const ScopedConnection pack(kPackConnection, path, ScopedConnection::Access::ReadOnly);
    if (!pack.isOpen()) {
        qWarning() << "failed to open pack" << pack.errorText();
        return;
    }
    refillTagFilter(pack.database());
    QString error;
    const auto rows = readPersonaRows(pack.database(), activeFilter(tagFilter->currentText()), true, &error);
    if (!rows) {
        qWarning() << error;
        return;
    }
    fillPersonaTable(*rows);
}

void MainWindow::applyTagFilter()
{
    if (projectDb.isOpen() && currentPackPath.isEmpty())
        loadProject();
    else if (!currentPackPath.isEmpty())
        loadPack(currentPackPath);
}

void MainWindow::toggleCreated(bool checked)
{
    personaTable->setColumnHidden(4, !checked);
}

void MainWindow::toggleModified(bool checked)
{
    personaTable->setColumnHidden(5, !checked);
}
