#pragma once

#include "test_http_server.h"
#include "vcl/application.h"

#include <QList>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

class QWidget;

// What every window test needs: the application object, a loopback service host, a scratch
// current directory, and every message box seen and answered.
class GuiFixture {
public:
    // How long a window test waits for a page, a window or an answer. Generous: a new pop-up's
    // first load on a busy machine takes far longer than Qt's default of 5 s. Waits end as soon
    // as their condition holds; the limit only keeps a broken test from hanging.
    static constexpr int kPatienceMs = 60000;

    GuiFixture();
    ~GuiFixture();

    TestHttpServer server;
    QTemporaryDir dir;
    QList<MessageBoxRequest> boxes;
    QList<int> answers;  // answers for the next boxes; IDOK when empty
    // While set, the next box stays open (in its modal loop) until this holds or kPatienceMs has
    // passed; then it is answered and the condition cleared.
    std::function<bool()> holdNextBoxUntil;
    // Called when a box opens, before its modal loop runs.
    std::function<void(const MessageBoxRequest&)> onBox;
    // True while a message box's modal loop runs.
    bool boxOpen() const { return FBoxOpen; }

    QString path(const QString& name) const { return dir.filePath(name); }
    // Runs act once cond holds, checked from the event loop (also inside modal loops). When cond
    // does not hold within timeoutMs, the running test fails at once and every modal window
    // ends, so that the test goes on to its checks instead of hanging.
    static void when(std::function<bool()> cond, std::function<void()> act, int timeoutMs = kPatienceMs);
    bool sawBox(const QString& text) const;

    // A click on widget (at pos, by default its middle) as a person makes it: through the window
    // system, on the widget's window, so a window blocked by a modal one does not receive it.
    static void click(QWidget* widget, Qt::MouseButton button = Qt::LeftButton, QPoint pos = {});
    static void doubleClick(QWidget* widget, Qt::MouseButton button, QPoint pos);
    // A key press on the window that holds widget, delivered to that window's focus widget.
    static void key(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // What the window manager sends when the user presses the window's close box: a
    // WM_DELETE_WINDOW request through the X display. The window handles it from its event loop.
    static bool requestClose(QWidget* widget);

private:
    std::unique_ptr<TApplication> FApplication;
    QString FOldCwd;
    QByteArray FOldHome;
    bool FBoxOpen = false;
};

// Waits of window tests, with the shared time-out.
#define PATIENT_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, GuiFixture::kPatienceMs)
#define PATIENT_COMPARE(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, GuiFixture::kPatienceMs)
