#pragma once

#include <QString>

// Names and texts of the product that the client, the updater and the tests share.
namespace product {

// The files of the hand-over between the client and the updater, in the current directory.
inline const QString kClientFile = QStringLiteral("Zorvik.exe");
inline const QString kNewClientFile = QStringLiteral("Zorvik00.exe");
inline const QString kUpdaterFile = QStringLiteral("Zorvikpatch.exe");

// The client's folder under the user's freedesktop data folder (its kept browser session).
inline const QString kDataFolder = QStringLiteral("Zorvik");

// The instance title names the single-instance lock and captions the already-running message;
// the application title is the task bar text and the caption of plain messages.
inline const QString kInstanceTitle = QStringLiteral("Qelvo综合国际物流VIP客户端");
inline const QString kApplicationTitle = QStringLiteral("QelvoVIP客户服务系统");

// The desktop's name for the windows of both programs (their WM_CLASS, which the menu entry and the
// desktop shortcut name as StartupWMClass), and their icon in the program directory.
inline const QString kWindowClass = QStringLiteral("Zorvik");
inline const QString kIconFile = QStringLiteral("zorvik.png");

// Captions of error boxes and of confirmations.
inline const QString kErrorCaption = QStringLiteral(" !!! Error !!! ");
inline const QString kSuccessCaption = QStringLiteral(" ((( Success ))) ");

} // namespace product
