#pragma once

#include <QObject>

// Reports double-clicks on a widget that would otherwise swallow them, such
// as the read-only narrative editor inside a persona table cell.
class DoubleClickForwarder : public QObject
{
    Q_OBJECT

public:
    // Watches target; the forwarder is a child of target and goes with it.
    explicit DoubleClickForwarder(QObject *target);

signals:
    void doubleClicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
