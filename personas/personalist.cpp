#include "app/mainwindow.h"

#include "personas/doubleclickforwarder.h"
#include "project/tables.h"

#include <QComboBox>
#include <QDebug>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QVariant>

#include <vector>

namespace {

const auto kPackConnection = QStringLiteral("pack");
const auto kAllTags = QStringLiteral("All");

const auto kSelectTagNames = QStringLiteral("SELECT name FROM tags ORDER BY name");
const auto kSelectPersonaChoices = QStringLiteral("SELECT uuid,name FROM personas ORDER BY name");

// The persona query: columns uuid, name, attributes, created_at, modified_at, tags.
const auto kSelectPersonas = QStringLiteral(
    "SELECT p.uuid, p.name, p.attributes, p.created_at, p.modified_at, GROUP_CONCAT(t.name, ',') "
    "FROM personas p LEFT JOIN persona_tags pt ON p.uuid = pt.persona_uuid "
    "LEFT JOIN tags t ON pt.tag_id = t.id GROUP BY p.uuid");
// The filter restricts the joined rows before grouping, so the Tags cell shows the one tag.
const auto kSelectPersonasWithTag = QStringLiteral(
    "SELECT p.uuid, p.name, p.attributes, p.created_at, p.modified_at, GROUP_CONCAT(t.name, ',') "
    "FROM personas p LEFT JOIN persona_tags pt ON p.uuid = pt.persona_uuid "
    "LEFT JOIN tags t ON pt.tag_id = t.id WHERE t.name = ? GROUP BY p.uuid");
// For a project without tag tables.
const auto kSelectPersonasWithoutTags = QStringLiteral(
    "SELECT p.uuid, p.name, p.attributes, p.created_at, p.modified_at, '' "
    "FROM personas p GROUP BY p.uuid");

bool isFilterActive(const QString &text)
{
    return !text.isEmpty() && text != kAllTags;
}

struct PersonaRow
{
    QString uuid;
    QString name;
    QString attributes;
    QString created;
    QString modified;
    QString tags;
};

// Prepares and runs the persona query for the filter; logs and returns false on failure.
bool runPersonaQuery(QSqlQuery &query, const QString &filter, bool withTags)
{
    const bool filtered = withTags && isFilterActive(filter);
    const QString &statement = !withTags ? kSelectPersonasWithoutTags
                               : filtered ? kSelectPersonasWithTag
                                          : kSelectPersonas;
    if (!query.prepare(statement)) {
        qWarning() << query.lastError().text();
        return false;
    }
    if (filtered)
        query.addBindValue(filter);
    if (!query.exec()) {
        qWarning() << query.lastError().text();
        return false;
    }
    return true;
}

} // namespace

void MainWindow::refillTagFilter(const QSqlDatabase &db)
{
    const QString remembered = tagFilter->currentText();
    const QSignalBlocker blocker(tagFilter);
    tagFilter->clear();
    tagFilter->addItem(kAllTags);
    if (db.isValid()) {
        QSqlQuery query(db);
        if (query.exec(kSelectTagNames)) {
            while (query.next())
                tagFilter->addItem(query.value(0).toString());
        }
    }
    tagFilter->setCurrentText(remembered);
}

void MainWindow::fillPersonaTable(QSqlQuery &query)
{
    std::vector<PersonaRow> rows;
    while (query.next()) {
        rows.push_back({query.value(0).toString(), query.value(1).toString(),
                        query.value(2).toString(), query.value(3).toString(),
                        query.value(4).toString(), query.value(5).toString()});
    }
    query.finish();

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

    {
        QSqlQuery query(projectDb);
        if (!runPersonaQuery(query, tagFilter->currentText(), withTags))
            return;
        fillPersonaTable(query);
    }

    conversationPersonaCombo->clear();
    {
        QSqlQuery query(projectDb);
        if (query.exec(kSelectPersonaChoices)) {
            while (query.next())
                conversationPersonaCombo->addItem(query.value(1).toString(), query.value(0).toString());
        }
    }

    loadQuestions();
}

void MainWindow::loadPack(const QString &path)
{
    currentPackPath = path;
    personaTable->clearContents();
    personaTable->setRowCount(0);

    {
        QSqlDatabase pack = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kPackConnection);
        pack.setDatabaseName(path);
        // Browsing only reads: a missing path must not turn into a new empty file.
        pack.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!pack.open()) {
            qWarning() << "failed to open pack" << pack.lastError().text();
        } else {
            refillTagFilter(pack);
            QSqlQuery query(pack);
            if (runPersonaQuery(query, tagFilter->currentText(), true))
                fillPersonaTable(query);
            query.finish();
            pack.close();
        }
    }
    QSqlDatabase::removeDatabase(kPackConnection);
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
