#include "app/application.h"
#include "app/mainwindow.h"
#include "preferences/apikey.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    // Lets Wayland desktops match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Tolvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/resources/icons/svg/tolvane.svg")));
    readStoredApiKey(); // once, before any request can ask for the key

    MainWindow window;
    window.show();
    return app.exec();
}
