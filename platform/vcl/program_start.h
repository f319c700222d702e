#pragma once

// What a program does before it builds its application object.

#include <QByteArray>
#include <QList>

#include <vector>

// The arguments for the application object: the program's name only, so that nothing on the
// command line reaches Qt or the browser engine (--webEngineArgs would pass switches such as
// --remote-debugging-port to Chromium). When QT_QPA_PLATFORM names no platform, X11 ("xcb") is
// asked for: the updater finds the client by its X11 window, and on a Wayland desktop a native
// Wayland window would be invisible to it (XWayland serves X11 clients there).
// Must outlive the application object, which keeps the count and the values.
class ProgramArguments {
public:
    explicit ProgramArguments(const char* programName);
    ProgramArguments(const ProgramArguments&) = delete;
    ProgramArguments& operator=(const ProgramArguments&) = delete;

    int& Count() { return FCount; }
    char** Values() { return FValues.data(); }

private:
    std::vector<QByteArray> FTexts;
    std::vector<char*> FValues;
    int FCount = 0;
};

// Removes from the environment what would open Chromium's DevTools server, an unauthenticated
// remote control of every page of the session for every local user: QTWEBENGINE_REMOTE_DEBUGGING,
// and every remote-debugging switch in QTWEBENGINE_CHROMIUM_FLAGS (its other switches stay).
// Call before the browser engine starts.
void RemoveRemoteDebugging();

// The flags text without its remote-debugging switches ("--remote-debugging-port=N",
// "--remote-debugging-pipe", …), read the way Qt WebEngine splits it into arguments (blanks
// separate them, double quotes group); the other arguments are kept as written.
QByteArray WithoutRemoteDebugging(const QByteArray& flags);

// The arguments of the flags text as Qt WebEngine splits it, quotes dropped.
QList<QByteArray> ChromiumFlagArguments(const QByteArray& flags);
