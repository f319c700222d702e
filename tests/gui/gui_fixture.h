#pragma once

#include "test_http_server.h"
#include "vcl/application.h"

#include <QList>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>

// What every window test needs: the application object, a loopback service host, a scratch
// current directory, and every message box seen and answered.
class GuiFixture {
public:
    GuiFixture();
    ~GuiFixture();

    TestHttpServer server;
    QTemporaryDir dir;
    QList<MessageBoxRequest> boxes;
    QList<int> answers;  // answers for the next boxes; IDOK when empty

    QString path(const QString& name) const { return dir.filePath(name); }
    // Runs act once cond holds, checked from the event loop (also inside modal loops).
    static void when(std::function<bool()> cond, std::function<void()> act, int timeoutMs = 20000);
    bool sawBox(const QString& text) const;

private:
    std::unique_ptr<TApplication> FApplication;
    QString FOldCwd;
    QByteArray FOldHome;
};
