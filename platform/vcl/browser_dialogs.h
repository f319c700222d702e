#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QPrinter;
class QWidget;

// The dialogs the browser control opens for its pages: where to save a download, a sign-in
// prompt, the print dialog, a script's prompt and its file choice. Each opens from the event
// loop, never inside a browser callback, except the sign-in prompt (see AskCredentials). Tests
// install a hook to see and answer a dialog instead of showing it, like the message box hook.

// Where to save a file; the proposed path is the download folder and the server's file name.
// Returns the chosen path, empty when cancelled.
using SaveFileHook = std::function<QString(const QString& proposedPath)>;

struct CredentialsRequest {
    QString origin;  // the server that asks, as scheme://host:port, or the proxy's host
    QString realm;  // the server's text for the protected area
    bool proxy = false;
};
// Fills user and password and returns true to sign in; false cancels.
using CredentialsHook = std::function<bool(const CredentialsRequest& request, QString& user, QString& password)>;

// Sets up the printer (printing to a PDF file is a choice of the dialog); false cancels.
using PrintHook = std::function<bool(QPrinter& printer)>;

// A script's prompt(): the message and the default text; true with the typed text, false cancels.
using PromptHook = std::function<bool(const QString& message, QString& text)>;

// Files for an <input type=file>; empty when cancelled.
using ChooseFilesHook = std::function<QStringList(bool multiple, const QStringList& acceptedTypes)>;

namespace BrowserDialogs {

void SetSaveFileHook(SaveFileHook hook);
void SetCredentialsHook(CredentialsHook hook);
void SetPrintHook(PrintHook hook);
void SetPromptHook(PromptHook hook);
void SetChooseFilesHook(ChooseFilesHook hook);

QString AskSaveFile(QWidget* parent, const QString& proposedPath);
// Runs a modal dialog: Qt WebEngine wants the answer before its callback returns, so this is
// the one browser dialog that enters a nested event loop.
bool AskCredentials(QWidget* parent, const CredentialsRequest& request, QString& user, QString& password);
bool AskPrinter(QWidget* parent, QPrinter& printer);
bool AskPrompt(QWidget* parent, const QString& caption, const QString& message, QString& text);
QStringList AskFiles(QWidget* parent, bool multiple, const QStringList& acceptedTypes);

// A window freed (deleteLater) while one of these dialogs is open above it is hidden at once, the
// dialog ends as cancelled, and the window goes only once the dialog's caller has returned. True
// from then on for that window: what the caller would still do for it is moot.
bool Closing(const QWidget* widget);

} // namespace BrowserDialogs
