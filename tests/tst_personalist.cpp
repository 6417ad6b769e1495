/*
 * Checks what MainWindow shows after loading a project or browsing a pack: the boilerplate
 * editors, the persona rows, the tag filter and the conversation chooser. Most tests change the
 * database with SQL and then invoke loadProject or loadPack, since the widgets do not follow such
 * changes by themselves. The editor tests go the other way and look for typed text in the
 * boilerplate table. The pack tests also compare file hashes or check for a file, because browsing
 * must leave the disk as it was.
 */
#include "app/mainwindow.h"
#include "support/testsupport.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The first eight characters differ between the four, so the shortened uuids in the table stay
// distinct. Uuid order and name order agree.
const QString kAnn = "aaaaaaaa-0000-4000-8000-000000000001";
const QString kBob = "bbbbbbbb-0000-4000-8000-000000000002";
const QString kCid = "cccccccc-0000-4000-8000-000000000003";
const QString kDan = "dddddddd-0000-4000-8000-000000000004";

// Ann: VIP and all; Bob: All; Cid: none; Dan: VIP and x.
QStringList taggedPersonas()
{
    // The tags all and All differ in case alone, and All also reads like the filter's own first
    // item, which the filter tests depend on. The fixed ids let a test remove x as number 4.
    return {
        "INSERT INTO personas (uuid, name, attributes, created_at, modified_at) VALUES "
        "('" +
            kAnn + "', 'Ann', 'Ann text', '2026-01-01T10:00:00.000', '2026-01-01 09:00:00')",
        "INSERT INTO personas (uuid, name, attributes) VALUES ('" + kBob + "', 'Bob', 'Bob text')",
        "INSERT INTO personas (uuid, name, attributes) VALUES ('" + kCid + "', 'Cid', 'Cid text')",
        "INSERT INTO personas (uuid, name, attributes) VALUES ('" + kDan + "', 'Dan', 'Dan text')",
        "INSERT INTO tags (id, name) VALUES (1, 'VIP'), (2, 'all'), (3, 'All'), (4, 'x')",
        "INSERT INTO persona_tags VALUES ('" + kAnn + "', 1), ('" + kAnn + "', 2), ('" + kBob +
            "', 3), "
            "('" +
            kDan + "', 1), ('" + kDan + "', 4)",
    };
}

// The table's contents with names and tags sorted, so comparisons do not depend on row order. The
// tags are keyed by name, so this works as long as the names differ.
struct Listed
{
    QStringList names;
    QMap<QString, QStringList> tags;
};

Listed listed(QTableWidget *table)
{
    Listed result;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QString name = table->item(row, 0)->text();
        result.names << name;
        // Without SkipEmptyParts an empty cell would split into one empty string and look like a
        // persona with a tag.
        QStringList tags = table->item(row, 2)->text().split(',', Qt::SkipEmptyParts);
        tags.sort();
        result.tags[name] = tags;
    }
    result.names.sort();
    return result;
}

// Keeps order and repeats, so two items that both read All stay visible to the comparison.
QStringList comboItems(QComboBox *combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// A file that cannot be opened gives an empty array, which differs from the hash of a readable
// file, even of an empty one.
QByteArray fileHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// A persona pack as this application writes them, with two personas.
bool writePack(const QString &path)
{
    bool ok = true;
    {
        // The connection has its own name, so it stays apart from the window's. The inner block
        // destroys the handle before removeDatabase runs, because Qt warns about a connection
        // still in use otherwise.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "testpack");
        db.setDatabaseName(path);
        // The statements run only if the file opened. The connection is closed and removed in
        // either case, so the name can be used again.
        ok = db.open() && execAll(db, {
                                          "CREATE TABLE personas (uuid TEXT PRIMARY KEY, name TEXT, "
                                          "attributes TEXT, system_prompt TEXT, "
                                          "notes TEXT, created_at DATETIME, modified_at DATETIME)",
                                          "CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT UNIQUE)",
                                          "CREATE TABLE persona_tags (persona_uuid TEXT, tag_id INTEGER, "
                                          "PRIMARY KEY(persona_uuid, tag_id))",
                                          "INSERT INTO personas (uuid, name, attributes) VALUES "
                                          "('pack-0001-x', 'Pia', 'from pack')",
                                          "INSERT INTO personas (uuid, name, attributes) VALUES "
                                          "('pack-0002-y', 'Per', 'also from pack')",
                                          "INSERT INTO tags VALUES (10, 'packtag')",
                                          "INSERT INTO persona_tags VALUES ('pack-0001-x', 10)",
                                      });
        db.close();
    }
    QSqlDatabase::removeDatabase("testpack");
    return ok;
}

} // namespace

class TestPersonaList : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void editorsShowDefaultBoilerplate();
    void typingWritesBothEditors();
    void clearingPreambleKeepsPostamble();
    void loadReplacesBoilerplate_data();
    void loadReplacesBoilerplate();
    void plainLoadMarksDirty();

    void rowsShowPersonaColumns();
    void tagFilter_data();
    void tagFilter();
    void vanishedTagFallsBackToAll();
    void projectWithoutTagsTable();
    void conversationChooserInNameOrder();

    void browsePack();
    void browseFileThatIsNoPack();
    void browseMissingPathCreatesNothing();

private:
    // Created in init and deleted in cleanup. The other pointers refer to its children and are
    // valid just as long.
    MainWindow *window = nullptr;
    QTableWidget *table = nullptr;
    QComboBox *filter = nullptr;
    QPlainTextEdit *preamble = nullptr;
    QPlainTextEdit *postamble = nullptr;
};

// No personas are inserted here, so a test starts with a new, unchanged project and adds what it
// needs.
void TestPersonaList::init()
{
    window = new MainWindow;
    table = window->findChild<QTableWidget *>("personaTable");
    filter = window->findChild<QComboBox *>("tagFilter");
    preamble = window->findChild<QPlainTextEdit *>("preambleEdit");
    postamble = window->findChild<QPlainTextEdit *>("postambleEdit");
    // Checked once here, so the tests can use the pointers without looking again.
    QVERIFY(table && filter && preamble && postamble);
}

void TestPersonaList::cleanup()
{
    delete window;
    window = nullptr;
}

void TestPersonaList::editorsShowDefaultBoilerplate()
{
    QCOMPARE(preamble->toPlainText(), QString("Act as the following persona."));
    QCOMPARE(postamble->toPlainText(), QString());
    QCOMPARE(selectRows(window->database(), "SELECT preamble, postamble FROM boilerplate"),
             (QList<QVariantList>{{QString("Act as the following persona."), QString("")}}));
    // Putting the default texts into the editors must not count as a change by the user.
    QVERIFY(!window->isDirty());
}

void TestPersonaList::typingWritesBothEditors()
{
    postamble->setFocus();
    // Real key events go through the editor as typing does. The stored row must then hold both
    // texts, the untouched preamble as well as the new Z.
    QTest::keyClicks(postamble, "Z");
    QCOMPARE(selectRows(window->database(), "SELECT preamble, postamble FROM boilerplate"),
             (QList<QVariantList>{{QString("Act as the following persona."), QString("Z")}}));
    QVERIFY(window->isDirty());
}

void TestPersonaList::clearingPreambleKeepsPostamble()
{
    postamble->setPlainText("after");
    // Two changes follow each other, and the second must store the postamble set by the first
    // along with the empty preamble.
    preamble->clear();
    QCOMPARE(selectRows(window->database(), "SELECT preamble, postamble FROM boilerplate"),
             (QList<QVariantList>{{QString(""), QString("after")}}));
}

void TestPersonaList::loadReplacesBoilerplate_data()
{
    // rows holds the VALUES groups to insert, in that order; an empty list leaves the table
    // without a row.
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("preambleShown");
    QTest::addColumn<QString>("postambleShown");

    QTest::newRow("other postamble than shown") << QStringList{"('P2', 'Z2')"} << "P2"
                                                << "Z2";
    QTest::newRow("two rows: the first wins") << QStringList{"('P1', 'Z1')", "('P2', 'Z2')"} << "P1"
                                              << "Z1";
    QTest::newRow("no row: defaults") << QStringList{} << "Act as the following persona."
                                      << "";
    QTest::newRow("NULL reads as empty") << QStringList{"(NULL, NULL)"} << ""
                                         << "";
}

void TestPersonaList::loadReplacesBoilerplate()
{
    QFETCH(QStringList, rows);
    QFETCH(QString, preambleShown);
    QFETCH(QString, postambleShown);

    // The editors show another project's texts first.
    preamble->setPlainText("old preamble");
    postamble->setPlainText("old postamble");
    // The new project already has a boilerplate row, which would otherwise come first and win.
    QStringList statements{"DELETE FROM boilerplate"};
    for (const QString &row : rows)
        statements << "INSERT INTO boilerplate (preamble, postamble) VALUES " + row;
    QVERIFY(execAll(window->database(), statements));

    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));

    QCOMPARE(preamble->toPlainText(), preambleShown);
    QCOMPARE(postamble->toPlainText(), postambleShown);
    // One row must remain, equal to what is shown. With two rows the second is gone, with none the
    // defaults have been stored, and NULL has become empty text.
    QCOMPARE(selectRows(window->database(), "SELECT preamble, postamble FROM boilerplate"),
             (QList<QVariantList>{{preambleShown, postambleShown}}));
}

void TestPersonaList::plainLoadMarksDirty()
{
    QVERIFY(!window->isDirty());
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    // Loading alone sets the changed mark, although the data is the same as before.
    QVERIFY(window->isDirty());
    // Starting a new project from a changed one asks for confirmation, so the Yes has to be armed
    // before the call.
    answerNextModal([](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            box->button(QMessageBox::Yes)->click();
    });
    QVERIFY(QMetaObject::invokeMethod(window, "newProject"));
    QVERIFY(!window->isDirty());
}

void TestPersonaList::rowsShowPersonaColumns()
{
    QVERIFY(execAll(window->database(), taggedPersonas()));
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    QCOMPARE(table->rowCount(), 4);

    // The row is searched by name, so the test does not rely on the order of the rows.
    int annRow = -1;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->text() == "Ann")
            annRow = row;
    }
    QVERIFY(annRow >= 0);
    // The cell shows eight characters, while the full uuid travels in the UserRole data, where
    // code that needs the key has to read it.
    QCOMPARE(table->item(annRow, 1)->text(), kAnn.left(8));
    QCOMPARE(table->item(annRow, 1)->data(Qt::UserRole).toString(), kAnn);
    QStringList tags = table->item(annRow, 2)->text().split(',');
    tags.sort();
    QCOMPARE(tags, (QStringList{"VIP", "all"})); // no blank after the comma
    auto *narrative = qobject_cast<QPlainTextEdit *>(table->cellWidget(annRow, 3));
    QVERIFY(narrative);
    QCOMPARE(narrative->toPlainText(), QString("Ann text"));
    QVERIFY(narrative->isReadOnly());
    // Equal minimum and maximum fix the height at 60, however long the text is.
    QCOMPARE(narrative->minimumHeight(), 60);
    QCOMPARE(narrative->maximumHeight(), 60);
    // There is no item below the narrative widget, so the text can be reached through cellWidget
    // alone and item(row, 3) is null.
    QVERIFY(!table->item(annRow, 3));
    // Both dates appear exactly as stored, the first with a T and milliseconds, the second with a
    // blank.
    QCOMPARE(table->item(annRow, 4)->text(), QString("2026-01-01T10:00:00.000"));
    QCOMPARE(table->item(annRow, 5)->text(), QString("2026-01-01 09:00:00"));
}

void TestPersonaList::tagFilter_data()
{
    // The rows use an index because two items read All, and a text could not tell them apart.
    QTest::addColumn<int>("filterIndex"); // item index in the filter
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("annTags");

    // Items: All, All (the tag), VIP, all, x (ORDER BY name is binary: upper case first).
    QTest::newRow("All lists everyone")
        << 0 << QStringList{"Ann", "Bob", "Cid", "Dan"} << QStringList{"VIP", "all"};
    // Index 1 is the tag that Bob alone has. Its text equals the filter's own item, so the whole
    // list appears and not just Bob.
    QTest::newRow("a tag named All filters nothing")
        << 1 << QStringList{"Ann", "Bob", "Cid", "Dan"} << QStringList{"VIP", "all"};
    // Ann matches through VIP, yet her cell must still list all as well: the filter picks personas
    // and must not cut down their tags.
    QTest::newRow("a tag lists its personas with all their tags")
        << 2 << QStringList{"Ann", "Dan"} << QStringList{"VIP", "all"};
    QTest::newRow("lower-case all is a tag like any other")
        << 3 << QStringList{"Ann"} << QStringList{"VIP", "all"};
}

void TestPersonaList::tagFilter()
{
    QFETCH(int, filterIndex);
    QFETCH(QStringList, names);
    QFETCH(QStringList, annTags);

    QVERIFY(execAll(window->database(), taggedPersonas()));
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    // Pins the item order that the indexes in the data rows refer to.
    QCOMPARE(comboItems(filter), (QStringList{"All", "All", "VIP", "all", "x"}));

    filter->setCurrentIndex(filterIndex);
    const Listed shown = listed(table);
    QCOMPARE(shown.names, names);
    QCOMPARE(shown.tags.value("Ann"), annTags);
    // The refill kept the choice and did not multiply the items.
    QCOMPARE(filter->count(), 5);
}

void TestPersonaList::vanishedTagFallsBackToAll()
{
    QVERIFY(execAll(window->database(), taggedPersonas()));
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    // Dan is the one persona tagged x, so a single name proves that the filter is active before
    // its tag disappears.
    filter->setCurrentText("x");
    QCOMPARE(listed(table).names, QStringList{"Dan"});

    QVERIFY(execAll(window->database(),
                    {"DELETE FROM persona_tags WHERE tag_id = 4", "DELETE FROM tags WHERE id = 4"}));
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    QCOMPARE(filter->currentText(), QString("All"));
    // The index is checked besides the text, because the tag named All would show the same text at
    // index 1.
    QCOMPARE(filter->currentIndex(), 0);
    QCOMPARE(listed(table).names, (QStringList{"Ann", "Bob", "Cid", "Dan"}));
}

void TestPersonaList::projectWithoutTagsTable()
{
    QVERIFY(execAll(window->database(), taggedPersonas()));
    // The personas stay while both tag tables go, so the load has to manage without them: the
    // filter keeps its own All item and the tag cells are empty.
    QVERIFY(execAll(window->database(), {"DROP TABLE persona_tags", "DROP TABLE tags"}));
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    QCOMPARE(comboItems(filter), QStringList{"All"});
    const Listed shown = listed(table);
    QCOMPARE(shown.names, (QStringList{"Ann", "Bob", "Cid", "Dan"}));
    for (const QStringList &tags : shown.tags)
        QVERIFY(tags.isEmpty());
}

void TestPersonaList::conversationChooserInNameOrder()
{
    QVERIFY(execAll(window->database(), taggedPersonas()));
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    QComboBox *chooser = nullptr;
    for (QComboBox *combo : window->findChildren<QComboBox *>()) {
        // The chooser is recognised by its four entries, one for each persona. Another combo box
        // with four items would make this ambiguous, so the number of personas matters here.
        if (combo != filter && combo->count() == 4)
            chooser = combo;
    }
    QVERIFY(chooser);
    QCOMPARE(comboItems(chooser), (QStringList{"Ann", "Bob", "Cid", "Dan"}));
    // The entry's text is the name and its data the full uuid. Index 1 is Bob in name order.
    QCOMPARE(chooser->itemData(1).toString(), kBob);
}

void TestPersonaList::browsePack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("panel.ppack");
    QVERIFY(writePack(path));
    const QByteArray before = fileHash(path);
    // The project gets four personas of its own, so pack rows mixed into it, or project rows shown
    // in place of the pack's, would be noticed.
    QVERIFY(execAll(window->database(), taggedPersonas()));

    QVERIFY(QMetaObject::invokeMethod(window, "loadPack", Q_ARG(QString, path)));
    QCOMPARE(window->packPath(), path);
    QCOMPARE(listed(table).names, (QStringList{"Per", "Pia"}));
    QCOMPARE(comboItems(filter), (QStringList{"All", "packtag"}));

    // A filter change re-reads the pack, not the project.
    filter->setCurrentText("packtag");
    // Pia alone carries packtag, a tag the project does not have, so this result can come only
    // from the pack.
    QCOMPARE(listed(table).names, QStringList{"Pia"});

    QCOMPARE(fileHash(path), before);
    QCOMPARE(selectValue(window->database(), "SELECT COUNT(*) FROM personas").toInt(), 4);
    // The connection named "pack" must be gone once the reading is done, even after the second
    // read caused by the filter.
    QVERIFY(!QSqlDatabase::contains("pack"));
}

void TestPersonaList::browseFileThatIsNoPack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("notes.ppack");
    {
        // The block closes the file, so its text is on disk before the hash is taken.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("just some text, not a database\n");
    }
    const QByteArray before = fileHash(path);
    QVERIFY(execAll(window->database(), taggedPersonas()));
    // The table shows four personas first, so the zero rows below prove that the failed load
    // emptied it.
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));

    // Started before the load so that it catches the warnings. SQLite does not look at the
    // contents when it opens a file, so the failure may first appear with a query, and the test
    // leaves the wording open.
    LogCapture log;
    QVERIFY(QMetaObject::invokeMethod(window, "loadPack", Q_ARG(QString, path)));
    QCOMPARE(table->rowCount(), 0);
    QCOMPARE(comboItems(filter), QStringList{"All"});
    QVERIFY(!log.warnings().isEmpty());
    QCOMPARE(fileHash(path), before);
}

void TestPersonaList::browseMissingPathCreatesNothing()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("missing.ppack");
    LogCapture log;
    QVERIFY(QMetaObject::invokeMethod(window, "loadPack", Q_ARG(QString, path)));
    // SQLite creates a missing file when it is opened in its default mode, so a plain open would
    // leave an empty database at this path.
    QVERIFY(!QFile::exists(path));
    QVERIFY(log.hasWarning("failed to open pack"));
    QCOMPARE(table->rowCount(), 0);
    // The path is kept even though the pack could not be opened.
    QCOMPARE(window->packPath(), path);
}

QTEST_MAIN(TestPersonaList)
#include "tst_personalist.moc"
