#include "gui_fixture.h"

#include <QDeadlineTimer>
#include <QDir>

GuiFixture::GuiFixture()
{
    FApplication = std::make_unique<TApplication>();
    FApplication->Title = QStringLiteral("QelvoVIP客户服务系统");
    TApplication::SetMessageBoxHook([this](const MessageBoxRequest& request) {
        boxes.append(request);
        return answers.isEmpty() ? IDOK : answers.takeFirst();
    });
    FOldCwd = QDir::currentPath();
    QDir::setCurrent(dir.path());
}

GuiFixture::~GuiFixture()
{
    TApplication::SetMessageBoxHook({});
    FApplication.reset();
    QDir::setCurrent(FOldCwd);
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
