#pragma once

#include <QString>

// The browser's kept session: cookies, local storage, IndexedDB and the HTTP cache of the web
// application, kept per user under the application's data folder between runs. Opened once,
// before the first browser window; ended after the last one (pages before the profile), so that
// what the session holds is written out.
class BrowserSession {
public:
    BrowserSession() = default;
    ~BrowserSession() { Close(); }
    BrowserSession(const BrowserSession&) = delete;
    BrowserSession& operator=(const BrowserSession&) = delete;

    // Opens the profile in Folder(). When that folder cannot be used the browser runs off the
    // record and one quiet log record says why. The browser's quiet reports go to the error log.
    void Open();
    // Shuts the profile down; every browser window must be gone.
    void Close();

    // The freedesktop data folder of the application: $XDG_DATA_HOME/Zorvik.
    static QString Folder();

private:
    bool FOpen = false;
};
