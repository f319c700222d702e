#pragma once

#include "gui_fixture.h"

#include <QString>

class TFormMain;

// The client's windows against a fixture's loopback server.
namespace ClientFixture {

inline constexpr char kPassword[] = "secret1";

// Makes Setting.db in the fixture's directory with one BMConfig row (ServerUrl = the fixture's
// server unless withServerUrl is false) and opens DB on it.
bool OpenSettings(GuiFixture& f, const QString& cpass, bool withServerUrl = true, QString* error = nullptr);
// The same with this ServerUrl and the hash of kPassword, as the admin tool stores it.
bool OpenSettingsFor(GuiFixture& f, const QString& serverUrl, QString* error = nullptr);

// Makes Setting.db in the fixture's directory as a build for serviceHost ships it (the build's own
// rule, admin tool and setting.ini) and opens DB on it.
bool OpenShippedSettings(GuiFixture& f, const QString& serviceHost, QString* error = nullptr);
// The password that shipped settings take, as setting.ini gives it.
QString ShippedPassword();

// Closes DB and forgets the client's windows.
void CloseSettings();

// Shows a new main window, types the password into its login window once the welcome page was
// requested, and returns the main window after the login ended with OK, or null.
TFormMain* SignIn(GuiFixture& f, const QString& typed = QString::fromLatin1(kPassword));

} // namespace ClientFixture
