#pragma once

#include <QApplication>

// The application object. An exception that reaches the event loop would end
// the program with every unsaved change; here it is logged and the event
// counts as not handled.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};
