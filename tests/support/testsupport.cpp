#include "support/testsupport.h"

#include "app/mainwindow.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <QApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimer>
#include <QWidget>
#include <QtTest>

void setTestMode(bool on)
{
    if (on)
        qputenv("TOLVANE_TEST_MODE", "1");
    else
        qunsetenv("TOLVANE_TEST_MODE");
}

QList<QVariantList> selectRows(const QSqlDatabase &db, const QString &sql)
{
    QList<QVariantList> rows;
    QSqlQuery query(db);
    if (!query.exec(sql))
        return rows;
    while (query.next()) {
        QVariantList row;
        for (int i = 0; i < query.record().count(); ++i)
            row << query.value(i);
        rows << row;
    }
    return rows;
}

QVariant selectValue(const QSqlDatabase &db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql) || !query.next())
        return {};
    return query.value(0);
}

bool execAll(const QSqlDatabase &db, const QStringList &statements)
{
    for (const QString &statement : statements) {
        QSqlQuery query(db);
        if (!query.exec(statement)) {
            qWarning("statement failed: %s: %s", qPrintable(statement),
                     qPrintable(query.lastError().text()));
            return false;
        }
    }
    return true;
}

namespace {

QMutex logMutex;
QStringList capturedWarnings;
QStringList capturedInfos;
QtMessageHandler previousHandler = nullptr;
int captureDepth = 0;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&logMutex);
        if (type == QtWarningMsg)
            capturedWarnings << message;
        else if (type == QtInfoMsg)
            capturedInfos << message;
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&logMutex);
    if (captureDepth++ == 0) {
        capturedWarnings.clear();
        capturedInfos.clear();
        previousHandler = qInstallMessageHandler(captureHandler);
    }
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&logMutex);
    if (--captureDepth == 0)
        qInstallMessageHandler(previousHandler);
}

QStringList LogCapture::warnings() const
{
    QMutexLocker lock(&logMutex);
    return capturedWarnings;
}

QStringList LogCapture::infos() const
{
    QMutexLocker lock(&logMutex);
    return capturedInfos;
}

bool LogCapture::hasWarning(const QString &prefix) const
{
    const QStringList all = warnings();
    for (const QString &warning : all) {
        if (warning.startsWith(prefix))
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&logMutex);
    capturedWarnings.clear();
    capturedInfos.clear();
}

void answerNextModal(std::function<void(QWidget *)> answer, int timeoutMs)
{
    auto *timer = new QTimer(qApp);
    const QDeadlineTimer deadline(timeoutMs);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, deadline]() {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal && !deadline.hasExpired())
            return;
        timer->stop();
        timer->deleteLater();
        answer(modal);
    });
    timer->start();
}

namespace {

bool invokePathSlot(MainWindow &window, const char *slot, const QString &path)
{
    bool result = false;
    QMetaObject::invokeMethod(&window, slot, Q_RETURN_ARG(bool, result), Q_ARG(QString, path));
    return result;
}

} // namespace

bool openProjectFile(MainWindow &window, const QString &path)
{
    return invokePathSlot(window, "openProjectFromFile", path);
}

bool saveProjectFile(MainWindow &window, const QString &path)
{
    return invokePathSlot(window, "saveProjectToFile", path);
}

QAction *menuAction(MainWindow &window, const QString &menuText, const QString &actionText)
{
    for (QAction *menu : window.menuBar()->actions()) {
        if (menu->text() != menuText)
            continue;
        for (QAction *action : menu->menu()->actions()) {
            if (action->text() == actionText)
                return action;
        }
    }
    return nullptr;
}
