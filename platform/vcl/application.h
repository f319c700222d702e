#pragma once

#include "vcl/exception.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <functional>

class QObject;
class QTranslator;
class TForm;

// Message box flags and answers with the values the Windows API gives them.
enum : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_ICONERROR = 0x10,
    MB_ICONSTOP = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_DEFBUTTON2 = 0x100,
};
enum { IDOK = 1, IDCANCEL = 2 };

struct MessageBoxRequest {
    QString text;
    QString caption;
    unsigned flags = MB_OK;
};

// Answers a message box instead of showing it; tests install one to see and answer every box.
using MessageBoxHook = std::function<int(const MessageBoxRequest&)>;

// The application object: titles, the one message box function, the exception display,
// termination requests and the forms it owns. It gives the toolkit's own texts (standard buttons,
// print, file and sign-in dialogs, the browser's menus) the desktop's language.
class TApplication {
public:
    TApplication();
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    QString Title;

    // Every message box of the program passes here. Returns IDOK or IDCANCEL.
    int MessageBox(const QString& text, const QString& caption, unsigned flags);
    // Text, OK button, no icon, the application title as caption.
    void ShowMessage(const QString& text);
    // Stop icon, OK button, the message as text, the current title as caption.
    void ShowException(const QString& message);
    // Runs an event handler; a failure that escapes it goes to the exception display.
    void HandleEvent(const std::function<void()>& handler);
    // Runs an event handler from the event loop once the current event is done, like a posted
    // message; nothing runs when context is gone by then. What a browser callback decides to do
    // (a message box, a download, closing or sizing a window) goes through here.
    void Post(QObject* context, std::function<void()> handler);

    // A request that takes effect when control next reaches a message loop,
    // also when it is made before the loop runs.
    void Terminate();
    bool Terminated() const { return FTerminated; }

    // Forms owned by the application object are freed when it ends.
    void Own(QObject* object);
    // The first form created becomes the main form; closing it ends the program.
    void SetMainForm(TForm* form);
    TForm* MainForm() const;

    // Shows the main form and runs the message loop until termination.
    void Run();

    static void SetMessageBoxHook(MessageBoxHook hook);

private:
    void ProcessTerminate();
    void InstallToolkitTranslations();

    bool FTerminated = false;
    bool FTerminatePosted = false;
    QPointer<TForm> FMainForm;
    QList<QPointer<QObject>> FOwned;
    QList<QTranslator*> FTranslators;
};

extern TApplication* Application;

// Names the program's windows for the desktop before the first one is made: their class, by which
// docks and task bars group them under the menu entry, and the icon file in the program directory.
void SetDesktopIdentity(const QString& windowClass, const QString& iconFileName);

// Full path of the running executable and its directory with a trailing slash.
QString ExeName();
QString ExeDir();
