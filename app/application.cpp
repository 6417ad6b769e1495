#include "app/application.h"

#include <QtGlobal>

#include <exception>

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        qCritical("unexpected error: %s", e.what());
    } catch (...) {
        qCritical("unexpected error");
    }
    return false;
}
