#include "gui_fixture.h"

#include "product/product.h"

#include <QDeadlineTimer>
#include <QCoreApplication>
#include <QDir>

GuiFixture::GuiFixture()
{
    FApplication = std::make_unique<TApplication>();
    FApplication->Title = product::ApplicationTitle;
    TApplication::SetMessageBoxHook([this](const MessageBoxRequest& request) {
        boxes.append(request);
        return answers.isEmpty() ? IDOK : answers.takeFirst();
    });
    FOldCwd = QDir::currentPath();
    QDir::setCurrent(dir.path());
    // The login window refreshes the desktop shortcut: keep it off the real desktop.
    FOldHome = qgetenv("HOME");
    qputenv("HOME", dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral(".config")).toUtf8());
}

GuiFixture::~GuiFixture()
{
    TApplication::SetMessageBoxHook({});
    FApplication.reset();
    QDir::setCurrent(FOldCwd);
    qputenv("HOME", FOldHome);
    qunsetenv("XDG_CONFIG_HOME");
    // A termination ends every loop until the next main loop runs; run one so later tests start clean.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

void GuiFixture::when(std::function<bool()> cond, std::function<void()> act, int timeoutMs)
{
    auto* timer = new QTimer;
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, cond, act, deadline] {
        if (cond()) {
            timer->stop();
            timer->deleteLater();
            act();
        } else if (deadline.hasExpired()) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(20);
}

bool GuiFixture::sawBox(const QString& text) const
{
    for (const MessageBoxRequest& box : boxes)
        if (box.text == text)
            return true;
    return false;
}
