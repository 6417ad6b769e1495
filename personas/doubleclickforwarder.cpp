/*
 * Filters the target's events: a double-click becomes a signal and goes no further, since true
 * stops delivery; other events pass.
 */
#include "personas/doubleclickforwarder.h"

#include <QEvent>

DoubleClickForwarder::DoubleClickForwarder(QObject *target) : QObject(target)
{
    target->installEventFilter(this);
}

bool DoubleClickForwarder::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonDblClick) {
        emit doubleClicked();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
