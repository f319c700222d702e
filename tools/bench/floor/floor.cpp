// The floor that the client's start-up is measured against: a bare Qt WebEngine view that loads
// the address given on the command line, with the application settings the client also makes.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: zorvik-floor URL\n");
        return 2;
    }
    QWebEngineView view;
    view.setWindowTitle(QStringLiteral("zorvik-floor"));
    // The size of the login window's browser.
    view.resize(795, 431);
    view.setUrl(QUrl::fromUserInput(arguments.at(1)));
    view.show();
    return QApplication::exec();
}
