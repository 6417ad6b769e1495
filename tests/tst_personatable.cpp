/*
 * Checks that the persona table of a MainWindow, along with the tag filter, persona chooser,
 * results table and transcript, follows the project database. Each test gets a new window whose
 * database is filled by SQL and then shown through loadProject. The tests invoke the window's
 * methods by name or send it input, then compare snapshots held as string lists, or look for
 * narrative editors that are out of step with their rows. A full reload is the reference: an edit
 * has to leave the state that loadProject would build. Layout settles in the event loop, so
 * placement is polled with a timeout.
 */
#include "app/mainwindow.h"
#include "personas/personadialog.h"
#include "support/testsupport.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// These must stay above kProject, which is built from them: namespace-scope objects in one source
// file are initialised in the order they are defined.
const QString kAnn = "aaaaaaaa-0000-4000-8000-000000000001";
const QString kBob = "bbbbbbbb-0000-4000-8000-000000000002";
const QString kCid = "cccccccc-0000-4000-8000-000000000003";

// Ann: VIP and young, with an answer; Bob: young; Cid: no tags. Names out of uuid order.
const QStringList kProject = {
    "INSERT INTO personas (uuid, name, attributes, created_at, modified_at) VALUES "
    "('" +
        kAnn +
        "', 'Nan', 'Ann text', '2026-01-01T10:00:00.000', '2026-01-01 09:00:00'), "
        "('" +
        kBob + "', 'Bob', 'Bob text', NULL, NULL), ('" + kCid + "', 'Cid', 'Cid text', NULL, NULL)",
    "INSERT INTO tags (id, name) VALUES (1, 'VIP'), (2, 'young')",
    "INSERT INTO persona_tags VALUES ('" + kAnn + "', 1), ('" + kAnn + "', 2), ('" + kBob + "', 2)",
    "INSERT INTO questions (order_num, prompt, answer_type) VALUES (1, 'Why?', 'text')",
    "INSERT INTO responses (persona_uuid, question_id, text_answer, created_at) VALUES ('" + kAnn +
        "', 1, 'because', '2026-01-01 10:00:00')",
};

// Finds a persona by the uuid kept under Qt::UserRole in column 1, not by the visible text. Every
// row needs an item in that column, since it is dereferenced without a test. Gives -1 when the
// uuid is not in the table, for instance when the filter leaves it out.
int rowOf(QTableWidget *table, const QString &uuid)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 1)->data(Qt::UserRole).toString() == uuid)
            return row;
    }
    return -1;
}

// Everything a row shows and carries, one line per row.
QStringList tableState(QTableWidget *table)
{
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < table->columnCount(); ++column) {
            // A cell can have an item, a widget, both or neither, so the two are looked up
            // separately. Item flags are recorded too, so that a cell that became editable shows
            // up as a difference even when its text is the same.
            if (const QTableWidgetItem *item = table->item(row, column)) {
                cells << item->text() << item->data(Qt::UserRole).toString()
                      << QString::number(int(item->flags()));
            }
            if (auto *narrative = qobject_cast<QPlainTextEdit *>(table->cellWidget(row, column))) {
                // The height is part of the snapshot, the position is not: two tables scrolled to
                // different places can still compare equal. Placement is left to
                // misplacedNarratives.
                cells << "narrative:" + narrative->toPlainText() << QString::number(narrative->isReadOnly())
                      << QString::number(narrative->height());
            }
        }
        if (const QTableWidgetItem *header = table->verticalHeaderItem(row))
            cells.prepend(header->text());
        rows << cells.join('|');
    }
    return rows;
}

// Where the narratives of a table disagree with its rows: every row holds the
// narrative editor of its own persona (texts maps uuids to their attributes);
// every row that meets the viewport shows it inside its cell, and no
// narrative shows anywhere else.
QString misplacedNarratives(QTableWidget *table, const QHash<QString, QString> &texts)
{
    // Cell rectangles from visualRect are in viewport coordinates, so they can be compared
    // directly with this area and with the geometry of editors that are children of the viewport.
    const QRect area = table->viewport()->rect();
    int inView = 0;
    for (int row = 0; row < table->rowCount(); ++row) {
        // Reports only the first disagreement, as text for the failure message; an empty string
        // means none was found. Callers poll it until it is empty, so it must stay free of side
        // effects.
        auto *narrative = qobject_cast<QPlainTextEdit *>(table->cellWidget(row, 3));
        if (!narrative)
            return QString("row %1 has no narrative").arg(row);
        const QString uuid = table->item(row, 1)->data(Qt::UserRole).toString();
        // A uuid missing from the map yields an empty string here, so a row for a persona no
        // longer stored fails unless its narrative is empty as well.
        if (narrative->toPlainText() != texts.value(uuid))
            return QString("row %1 shows \"%2\"").arg(row).arg(narrative->toPlainText());
        const QRect cell = table->visualRect(table->model()->index(row, 3));
        // A row cut by the edge of the viewport counts as in view, because touching the area is
        // enough. With a 400 pixel high viewport, a row from 390 to 450 must show its editor and
        // one starting at 400 must not.
        const bool wanted = cell.intersects(area) && !table->isRowHidden(row);
        inView += wanted;
        if (wanted && !narrative->isVisible())
            return QString("row %1 is in view, its narrative hidden").arg(row);
        if (!wanted && narrative->isVisible())
            return QString("row %1 is out of view, its narrative shown").arg(row);
        if (narrative->isVisible() && narrative->parentWidget() != table->viewport())
            return QString("row %1: narrative shown outside the viewport").arg(row);
        // The whole editor has to lie within its cell, even where the cell itself runs past the
        // viewport. An editor left at its old place after a scroll or a row removal is caught
        // here.
        if (narrative->isVisible() && !cell.contains(narrative->geometry())) {
            return QString("row %1: narrative at %2,%3, cell at %4,%5")
                .arg(row)
                .arg(narrative->x())
                .arg(narrative->y())
                .arg(cell.x())
                .arg(cell.y());
        }
    }
    // Guards against passing for nothing: in a collapsed or nearly empty table hardly any row
    // would be wanted in view, and the checks above would have little to find. It also means this
    // function suits only tables with at least five rows, not the three-row project that init
    // loads.
    if (inView < 5)
        return QString("only %1 rows in view").arg(inView);
    return QString();
}

// Reads all personas whatever the filter, so the map may hold more entries than the table has
// rows. Rows look up their own uuid, and the surplus does no harm.
QHash<QString, QString> storedNarratives(const QSqlDatabase &db)
{
    QHash<QString, QString> texts;
    for (const QVariantList &row : selectRows(db, "SELECT uuid, attributes FROM personas"))
        texts.insert(row.value(0).toString(), row.value(1).toString());
    return texts;
}

// The narrative editors of a table's rows, whether shown or not.
QList<QPointer<QWidget>> narrativeEditors(QTableWidget *table)
{
    // QPointer turns null once its widget is destroyed, so a list taken before an operation can be
    // asked afterwards which editors survived, with no dangling pointers. The index is the row at
    // the time of the call.
    QList<QPointer<QWidget>> editors;
    for (int row = 0; row < table->rowCount(); ++row)
        editors << table->cellWidget(row, 3);
    return editors;
}

// Joins the visible text and the attached data of each entry, so that an entry with the right name
// but the wrong uuid differs.
QStringList comboState(QComboBox *combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i) + "|" + combo->itemData(i).toString();
    return items;
}

// Borrowed pointers to widgets that belong to one MainWindow. They are valid only while that
// window lives and have to be fetched again for a new one.
struct Views
{
    QTableWidget *personas = nullptr;
    QTableWidget *results = nullptr;
    QComboBox *filter = nullptr;
    QComboBox *chooser = nullptr;
    QPlainTextEdit *transcript = nullptr;
    QPushButton *show = nullptr;
};

// The lookup goes by object name and type; findChild returns null when either does not match,
// which init checks before anything uses the result.
Views views(MainWindow &window)
{
    return {window.findChild<QTableWidget *>("personaTable"),
            window.findChild<QTableWidget *>("resultsTable"),
            window.findChild<QComboBox *>("tagFilter"),
            window.findChild<QComboBox *>("conversationPersonaCombo"),
            window.findChild<QPlainTextEdit *>("conversationView"),
            window.findChild<QPushButton *>("showConversationButton")};
}

// The "--" entries keep the lists apart, so a line that leaves the end of one and appears at the
// start of the next still makes a difference. The transcript is not included.
QStringList allState(const Views &v)
{
    return tableState(v.personas) + QStringList{"--"} + comboState(v.filter) + QStringList{"--"} +
           comboState(v.chooser) + QStringList{"--"} + tableState(v.results);
}

} // namespace

// Qt Test calls the private slots: init and cleanup run around every test function, and again for
// each row of its _data function, so no test sees the edits of another.
class TestPersonaTable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void editEndsAsFullFill_data();
    void editEndsAsFullFill();
    void hiddenAdditionIsReported();
    void cellsRefuseTyping_data();
    void cellsRefuseTyping();
    void enterOpensPersona();
    void rowsHoldTheirNarrative();
    void narrativesInViewAreShown_data();
    void narrativesInViewAreShown();
    void editorsGoWithTheirRows_data();
    void editorsGoWithTheirRows();
    void focusedNarrativeScrolledAway();
    void conversationClearedByNewProject_data();
    void conversationClearedByNewProject();

private:
    void showManyPersonas();
    // Reads the stored texts anew at each call, so after an edit the table is measured against
    // what the database holds now.
    QString misplaced() const
    {
        return misplacedNarratives(v.personas, storedNarratives(window->database()));
    }

    // Owned here: created by init, deleted by cleanup, and null in between.
    MainWindow *window = nullptr;
    Views v;
};

void TestPersonaTable::initTestCase()
{
    setTestMode(true);
}

// The SQL goes straight into the database, so the window shows nothing of it until loadProject
// runs; the count of three proves that the fill took place. A failed check here makes Qt Test skip
// the test function.
void TestPersonaTable::init()
{
    window = new MainWindow;
    v = views(*window);
    QVERIFY(v.personas && v.results && v.filter && v.chooser && v.transcript && v.show);
    QVERIFY(execAll(window->database(), kProject));
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    QCOMPARE(v.personas->rowCount(), 3);
}

void TestPersonaTable::cleanup()
{
    delete window;
    // Lets cleanup run twice in a row, as deleting null does nothing.
    // conversationClearedByNewProject calls it by hand before the framework does.
    window = nullptr;
}

// Crosses two filters with eight operations, which gives sixteen runs named like "young, rename".
// The same operation takes a different course when the filter hides the persona it touches.
void TestPersonaTable::editEndsAsFullFill_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("operation");

    for (const char *filter : {"All", "young"}) {
        for (const char *operation : {"add", "add hidden", "rename", "retag out of the filter",
                                      "retag into the filter", "copy", "delete", "delete the answered"})
            QTest::addRow("%s, %s", filter, operation) << QString(filter) << QString(operation);
    }
}

void TestPersonaTable::editEndsAsFullFill()
{
    QFETCH(QString, filter);
    QFETCH(QString, operation);

    // The filter is set before the first snapshot, so that the later difference comes from the
    // operation and not from the change of filter.
    v.filter->setCurrentText(filter);
    const QStringList before = allState(v);

    // Makes the persona's row current, which is how copyPersona and deletePersona learn their
    // target: they are invoked without arguments. Returns false if the persona has no row, which
    // stops the test before the operation.
    const auto select = [this](const QString &uuid) {
        const int row = rowOf(v.personas, uuid);
        v.personas->setCurrentCell(row, 0);
        return row >= 0;
    };
    if (operation == "add") {
        // One tag that exists already and one that is new, so the tag filter's own entries are put
        // to the test along with the rows.
        QVERIFY(QMetaObject::invokeMethod(window, "insertPersona", Q_ARG(QString, "Abe"),
                                          Q_ARG(QString, "Abe text"), Q_ARG(QString, "young new")));
    } else if (operation == "add hidden") {
        QVERIFY(QMetaObject::invokeMethod(window, "insertPersona", Q_ARG(QString, "Ida"),
                                          Q_ARG(QString, "Ida text"), Q_ARG(QString, "VIP")));
    } else if (operation == "rename") {
        QVERIFY(QMetaObject::invokeMethod(window, "updatePersona", Q_ARG(QString, kBob),
                                          Q_ARG(QString, "Zoe"), Q_ARG(QString, "Zoe text"),
                                          Q_ARG(QString, "young")));
    } else if (operation == "retag out of the filter") {
        QVERIFY(QMetaObject::invokeMethod(window, "updatePersona", Q_ARG(QString, kAnn),
                                          Q_ARG(QString, "Nan"), Q_ARG(QString, "Ann text"),
                                          Q_ARG(QString, "VIP")));
    } else if (operation == "retag into the filter") {
        // Cid has no tags, so under "young" this persona has no row before the edit and should
        // have one after it.
        QVERIFY(QMetaObject::invokeMethod(window, "updatePersona", Q_ARG(QString, kCid),
                                          Q_ARG(QString, "Cid"), Q_ARG(QString, "Cid text"),
                                          Q_ARG(QString, "young")));
    } else if (operation == "copy") {
        QVERIFY(select(kAnn));
        QVERIFY(QMetaObject::invokeMethod(window, "copyPersona"));
    } else {
        // Bob has no response and Ann has one, so the second case also involves the results. Both
        // are tagged young and can therefore be selected under either filter, and deleting one
        // leaves the other to keep that tag in use.
        const QString uuid = operation == "delete" ? kBob : kAnn;
        QVERIFY(select(uuid));
        QVERIFY(QMetaObject::invokeMethod(window, "deletePersona"));
    }
    const QStringList edited = allState(v);
    // Without this, an operation that did nothing would pass, since a reload of unchanged data
    // gives the same state.
    QVERIFY(edited != before);

    // A full fill of the same project.
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    // The reload must keep the chosen filter, otherwise the two snapshots would be of different
    // selections and the comparison below would mean nothing.
    QCOMPARE(v.filter->currentText(), filter);
    QCOMPARE(edited, allState(v));
}

void TestPersonaTable::hiddenAdditionIsReported()
{
    v.filter->setCurrentText("young");
    QVERIFY(QMetaObject::invokeMethod(window, "insertPersona", Q_ARG(QString, "Ida"),
                                      Q_ARG(QString, "Ida text"), Q_ARG(QString, "VIP")));
    QCOMPARE(window->statusBar()->currentMessage(), QString("Added Ida; the tag filter young hides it"));

    // Starts the second addition with an empty status bar, so the last check sees only what that
    // addition reports. Abe is tagged young, passes the filter and needs no message.
    window->clearStatus();
    QVERIFY(QMetaObject::invokeMethod(window, "insertPersona", Q_ARG(QString, "Abe"),
                                      Q_ARG(QString, "Abe text"), Q_ARG(QString, "young")));
    QCOMPARE(window->statusBar()->currentMessage(), QString());
}

// Column 3 is left out because it holds the narrative editor widget; its read-only state is
// recorded by tableState instead.
void TestPersonaTable::cellsRefuseTyping_data()
{
    QTest::addColumn<int>("column");
    QTest::newRow("Name") << 0;
    QTest::newRow("UUID") << 1;
    QTest::newRow("Tags") << 2;
    QTest::newRow("Created") << 4;
    QTest::newRow("Modified") << 5;
}

void TestPersonaTable::cellsRefuseTyping()
{
    QFETCH(int, column);
    // Columns 4 and 5 are shown first, so that the Created and Modified cells are tried as visible
    // cells like the others.
    v.personas->setColumnHidden(4, false);
    v.personas->setColumnHidden(5, false);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    const int row = rowOf(v.personas, kAnn);
    QTableWidgetItem *item = v.personas->item(row, column);
    QVERIFY(item);
    const QString shown = item->text();
    QVERIFY(!(item->flags() & Qt::ItemIsEditable));

    // Tries three ways into an editor: a direct request, the edit key and plain typing. The cell
    // has to be current, because the key events go to the table and act on its current cell.
    v.personas->setFocus();
    v.personas->setCurrentCell(row, column);
    v.personas->editItem(item);
    QTest::keyClick(v.personas, Qt::Key_F2);
    QTest::keyClicks(v.personas, "typed");
    // Qt's default delegate edits text in a QLineEdit placed in the viewport, so finding none
    // means no editor was opened. The narratives are QPlainTextEdit widgets and do not match this
    // search.
    QVERIFY(!v.personas->viewport()->findChild<QLineEdit *>());
    QCOMPARE(item->text(), shown);
    QCOMPARE(
        selectValue(window->database(), "SELECT name FROM personas WHERE uuid = '" + kAnn + "'").toString(),
        QString("Nan"));
}

void TestPersonaTable::enterOpensPersona()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    v.personas->setFocus();
    v.personas->setCurrentCell(rowOf(v.personas, kBob), 2);

    QString name;
    int dialogs = 0;
    bool answered = false;
    // Has to be set up before the key press: a modal dialog runs its own event loop, so the key
    // press may not return until something has closed it.
    answerNextModal([&](QWidget *modal) {
        if (auto *dialog = qobject_cast<PersonaDialog *>(modal)) {
            ++dialogs;
            name = dialog->name();
            dialog->reject();
        } else if (modal) {
            // A modal of another kind is closed as well, so that the test fails on the dialog
            // count instead of hanging.
            modal->close();
        }
        answered = true;
    });
    QTest::keyClick(v.personas, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 5000);
    QCOMPARE(dialogs, 1);
    QCOMPARE(name, QString("Bob"));
}

void TestPersonaTable::rowsHoldTheirNarrative()
{
    window->resize(1200, 800);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Lets pending resize and layout events run before heights are read, since the row height
    // check below is made once and not polled.
    QCoreApplication::processEvents();

    for (int row = 0; row < v.personas->rowCount(); ++row) {
        auto *narrative = qobject_cast<QPlainTextEdit *>(v.personas->cellWidget(row, 3));
        QVERIFY(narrative);
        QVERIFY(v.personas->rowHeight(row) >= narrative->height());
        const QRect cell = v.personas->visualRect(v.personas->model()->index(row, 3));
        QTRY_VERIFY2(cell.contains(narrative->geometry()), qPrintable(QString("row %1").arg(row)));
    }

    // The narrative takes what the other visible columns leave.
    int others = 0;
    for (int column : {0, 1, 2})
        others += v.personas->columnWidth(column);
    // Only columns 0 to 2 are subtracted, which relies on columns 4 and 5 being hidden by default.
    // With a viewport of 1100 and 400 for the others, column 3 has to be 699 to 701 wide.
    const int spare = v.personas->viewport()->width() - others;
    // Makes sure there is real space to hand out, so that the match is not just a narrow column at
    // some small size.
    QVERIFY(spare > 300);
    QVERIFY2(qAbs(v.personas->columnWidth(3) - spare) <= 1,
             qPrintable(QString("%1 of %2").arg(v.personas->columnWidth(3)).arg(spare)));
}

// 80 more personas, every second one young, in a window tall enough for a dozen rows.
void TestPersonaTable::showManyPersonas()
{
    QStringList many;
    for (int i = 0; i < 80; ++i) {
        // Pads the number to eight digits, so i = 7 gives 00000007-0000-4000-8000-000000000000,
        // named P7 with the text "Text 7". Both uses of %2 in the statement are filled by the same
        // argument.
        const QString uuid = QString("%1-0000-4000-8000-000000000000").arg(i, 8, 10, QChar('0'));
        many << QString("INSERT INTO personas (uuid, name, attributes) VALUES ('%1', 'P%2', 'Text %2')")
                    .arg(uuid)
                    .arg(i);
        if (i % 2 == 0)
            many << QString("INSERT INTO persona_tags VALUES ('%1', 2)").arg(uuid);
    }
    QVERIFY(execAll(window->database(), many));
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    // The 80 new personas plus the three from init. Of the 83, 42 are young: the 40 with even
    // numbers, Ann and Bob.
    QCOMPARE(v.personas->rowCount(), 83);
    window->resize(1200, 800);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QString fault;
    // The assignment inside the condition refreshes fault at each attempt, so a timeout reports
    // the last disagreement and not the first. Leaving here with all editors in place gives every
    // caller a settled start.
    QTRY_VERIFY2_WITH_TIMEOUT((fault = misplaced()).isEmpty(), qPrintable(fault), 2000);
}

void TestPersonaTable::narrativesInViewAreShown_data()
{
    QTest::addColumn<QString>("step");
    for (const char *step :
         {"top", "middle", "end", "back to the top", "add in the middle", "add at the end",
          "copy in the middle", "delete in the middle", "delete the last", "rename in the middle",
          "filter in the middle", "filter back", "shrink", "grow", "taller rows"})
        QTest::newRow(step) << QString(step);
}

void TestPersonaTable::narrativesInViewAreShown()
{
    QFETCH(QString, step);
    showManyPersonas();
    // A failed check inside showManyPersonas returns only from that helper, so the caller has to
    // ask and stop by itself.
    if (QTest::currentTestFailed())
        return;

    QString fault;
    const auto toMiddle = [this] {
        // Row 40 exists in the full table of 83 and also in the filtered one of 42, where it is
        // the last but one. The centring then stops at the end of the scroll range.
        v.personas->scrollToItem(v.personas->item(40, 0), QAbstractItemView::PositionAtCenter);
    };
    const auto add = [this](const QString &name) {
        return QMetaObject::invokeMethod(window, "insertPersona", Q_ARG(QString, name),
                                         Q_ARG(QString, name + " text"), Q_ARG(QString, "young"));
    };
    if (step == "middle") {
        toMiddle();
    } else if (step == "end") {
        v.personas->scrollToBottom();
    } else if (step == "back to the top") {
        v.personas->scrollToBottom();
        // Waits for the editors at the bottom to be in place before going back; otherwise both
        // scrolls could be handled as one and the return would not be tested.
        QTRY_VERIFY2_WITH_TIMEOUT((fault = misplaced()).isEmpty(), qPrintable(fault), 2000);
        v.personas->scrollToTop();
    } else if (step == "add in the middle") {
        toMiddle();
        QVERIFY(add("Abe"));
        QCOMPARE(v.personas->rowCount(), 84);
    } else if (step == "add at the end") {
        v.personas->scrollToBottom();
        // Several, so that some land in view and some out of it.
        for (const char *name : {"Abe", "Ida", "Joe", "Kim", "Lea"})
            QVERIFY(add(name));
        QCOMPARE(v.personas->rowCount(), 88);
    } else if (step == "copy in the middle") {
        toMiddle();
        v.personas->setCurrentCell(40, 0);
        QVERIFY(QMetaObject::invokeMethod(window, "copyPersona"));
        QCOMPARE(v.personas->rowCount(), 84);
    } else if (step == "delete in the middle") {
        toMiddle();
        v.personas->setCurrentCell(40, 0);
        QVERIFY(QMetaObject::invokeMethod(window, "deletePersona"));
        QCOMPARE(v.personas->rowCount(), 82);
    } else if (step == "delete the last") {
        v.personas->scrollToBottom();
        // Rows count from 0, so 82 is the last of 83. Its removal shortens the scroll range while
        // the view stands at the end, which shifts the remaining rows.
        v.personas->setCurrentCell(82, 0);
        QVERIFY(QMetaObject::invokeMethod(window, "deletePersona"));
        QCOMPARE(v.personas->rowCount(), 82);
    } else if (step == "rename in the middle") {
        toMiddle();
        // The uuid is taken from the row, so the test does not depend on how the table is sorted.
        // The empty tag string also takes away any tag the persona had.
        const QString uuid = v.personas->item(40, 1)->data(Qt::UserRole).toString();
        QVERIFY(QMetaObject::invokeMethod(window, "updatePersona", Q_ARG(QString, uuid),
                                          Q_ARG(QString, "Zed"), Q_ARG(QString, "Zed text"),
                                          Q_ARG(QString, "")));
    } else if (step == "filter in the middle") {
        toMiddle();
        v.filter->setCurrentText("young");
        // The 40 even-numbered personas plus Ann and Bob.
        QCOMPARE(v.personas->rowCount(), 42);
        toMiddle();
    } else if (step == "filter back") {
        v.filter->setCurrentText("young");
        v.personas->scrollToBottom();
        QTRY_VERIFY2_WITH_TIMEOUT((fault = misplaced()).isEmpty(), qPrintable(fault), 2000);
        v.filter->setCurrentText("All");
        QCOMPARE(v.personas->rowCount(), 83);
        toMiddle();
    } else if (step == "shrink") {
        toMiddle();
        window->resize(900, 500);
    } else if (step == "grow") {
        toMiddle();
        window->resize(1200, 1100);
    } else if (step == "taller rows") {
        toMiddle();
        v.personas->verticalHeader()->setDefaultSectionSize(120);
    }
    // Proves that the view really is scrolled; at offset 0 the check below would only repeat the
    // "top" case. It is polled because the scroll range can change after the step itself.
    if (step != "top" && step != "back to the top")
        QTRY_VERIFY_WITH_TIMEOUT(v.personas->verticalScrollBar()->value() > 0, 2000);
    QTRY_VERIFY2_WITH_TIMEOUT((fault = misplaced()).isEmpty(), qPrintable(fault), 2000);

    // A full fill of the same rows leaves the same table.
    const QStringList edited = tableState(v.personas);
    // The snapshot was taken after the editors had settled, so a difference here comes from the
    // content or editor heights the fill produced, not from a layout still in progress.
    QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    QCOMPARE(tableState(v.personas), edited);
    if (step != "taller rows")
        QTRY_VERIFY2_WITH_TIMEOUT((fault = misplaced()).isEmpty(), qPrintable(fault), 2000);
}

// With about a dozen rows in view from the top, row 1 is visible and row 60 is not. The full fill
// has no row of its own and uses -1.
void TestPersonaTable::editorsGoWithTheirRows_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("row");
    QTest::newRow("delete a row in view") << "delete" << 1;
    QTest::newRow("delete a row out of view") << "delete" << 60;
    QTest::newRow("replace the editor of a row in view") << "replace" << 1;
    QTest::newRow("replace the editor of a row out of view") << "replace" << 60;
    QTest::newRow("full fill") << "fill" << -1;
}

void TestPersonaTable::editorsGoWithTheirRows()
{
    QFETCH(QString, operation);
    QFETCH(int, row);
    showManyPersonas();
    if (QTest::currentTestFailed())
        return;

    const QList<QPointer<QWidget>> before = narrativeEditors(v.personas);
    // Every row must own an editor beforehand, even those out of view. A null from the start would
    // look like one destroyed by the operation.
    QVERIFY(!before.contains(nullptr));
    QPointer<QWidget> replacement;
    if (operation == "delete") {
        v.personas->setCurrentCell(row, 0);
        QVERIFY(QMetaObject::invokeMethod(window, "deletePersona"));
    } else if (operation == "replace") {
        // Qt's own way in: the table puts it where its row is.
        auto *editor = new QPlainTextEdit(qobject_cast<QPlainTextEdit *>(before[row])->toPlainText());
        replacement = editor;
        // The table takes ownership of the new editor and schedules the old one for deletion. The
        // copied text keeps the row in agreement with the database for the placement check.
        v.personas->setCellWidget(row, 3, editor);
    } else {
        QVERIFY(QMetaObject::invokeMethod(window, "loadProject"));
    }
    // deleteLater takes effect only when the event loop handles it. Delivering those events now
    // makes the QPointers show the final state.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    for (int i = 0; i < before.size(); ++i) {
        // Exactly the touched row's editor may disappear. After deleting row 1, the editor that
        // was in row 2 must still be the same object, although its row is now 1. For "fill", row
        // is -1 and every old editor has to be gone.
        const bool gone = operation == "fill" || i == row;
        QVERIFY2(before[i].isNull() == gone, qPrintable(QString("editor of row %1").arg(i)));
    }
    if (replacement)
        QCOMPARE(v.personas->cellWidget(row, 3), replacement.data());
    // Nothing is left over, shown or waiting.
    QCOMPARE(v.personas->findChildren<QPlainTextEdit *>().size(), v.personas->rowCount());
    QString fault;
    QTRY_VERIFY2_WITH_TIMEOUT((fault = misplaced()).isEmpty(), qPrintable(fault), 2000);
    if (row >= 0) {
        // Brings the affected place into view, where a wrongly assigned editor would show. The
        // minimum keeps the index valid if a deletion left fewer rows; row 1 may need no
        // scrolling, hence the exception on the next line.
        v.personas->scrollToItem(v.personas->item(qMin(row, v.personas->rowCount() - 1), 0));
        QTRY_VERIFY_WITH_TIMEOUT(v.personas->verticalScrollBar()->value() > 0 || row < 5, 2000);
        QTRY_VERIFY2_WITH_TIMEOUT((fault = misplaced()).isEmpty(), qPrintable(fault), 2000);
    }
}

void TestPersonaTable::focusedNarrativeScrolledAway()
{
    showManyPersonas();
    if (QTest::currentTestFailed())
        return;
    // A widget receives keyboard focus only in an active window, so the focus check below depends
    // on this wait.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));

    QWidget *narrative = v.personas->cellWidget(1, 3);
    narrative->setFocus();
    QTRY_VERIFY(narrative->hasFocus());

    v.personas->scrollToBottom();
    QString fault;
    QTRY_VERIFY2_WITH_TIMEOUT((fault = misplaced()).isEmpty(), qPrintable(fault), 2000);
    // Hiding the focus widget makes Qt pass the focus on to another one, which could be outside
    // the table. The checks that follow require that it ends up on the table itself and that row 1
    // remains current.
    QVERIFY(!narrative->isVisible());
    // The table keeps the keyboard; the row stays current.
    QCOMPARE(QApplication::focusWidget(), v.personas);
    QCOMPARE(v.personas->currentRow(), 1);

    v.personas->scrollToTop();
    QTRY_VERIFY2_WITH_TIMEOUT((fault = misplaced()).isEmpty(), qPrintable(fault), 2000);
    // The same pointer must come back: an editor out of view is hidden and kept, not destroyed and
    // made anew.
    QCOMPARE(v.personas->cellWidget(1, 3), narrative);
    QVERIFY(narrative->isVisible());
}

void TestPersonaTable::conversationClearedByNewProject_data()
{
    QTest::addColumn<QString>("next");
    QTest::newRow("New Project") << "new";
    QTest::newRow("Open Project") << "open";
}

void TestPersonaTable::conversationClearedByNewProject()
{
    QFETCH(QString, next);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Another project whose first persona has another name; one window at a time holds the project.
    const QString other = dir.filePath("other.pproj");
    // Ends the window made by init, because the source window below needs the project to itself.
    // The inner block destroys that one in turn before init builds the next, and init also renews
    // the pointers in v.
    cleanup();
    {
        MainWindow source;
        // Eve has the uuid of Cid but another name, so the check of the chooser after opening can
        // tell a refreshed entry from an old one by its text.
        QVERIFY(execAll(
            source.database(),
            {"INSERT INTO personas (uuid, name, attributes) VALUES ('" + kCid + "', 'Eve', 'Eve text')",
             "INSERT INTO questions (order_num, prompt, answer_type) VALUES (1, 'Why?', 'text')"}));
        QVERIFY(saveProjectFile(source, other));
    }
    init();
    QVERIFY(saveProjectFile(*window, dir.filePath("this.pproj")));

    v.chooser->setCurrentIndex(v.chooser->findData(kAnn));
    v.show->click();
    // The transcript must hold something first, or the empty text expected at the end would prove
    // nothing.
    QVERIFY(v.transcript->toPlainText().contains("Ann text"));

    if (next == "new") {
        QVERIFY(QMetaObject::invokeMethod(window, "newProject"));
        QCOMPARE(v.chooser->count(), 0);
    } else {
        QVERIFY(openProjectFile(*window, other));
        QCOMPARE(comboState(v.chooser), QStringList{"Eve|" + kCid});
    }
    QCOMPARE(v.transcript->toPlainText(), QString());
}

// Supplies main with a QApplication, which the widgets need. The moc output is included after it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestPersonaTable)
#include "tst_personatable.moc"
