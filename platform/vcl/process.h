#pragma once

#include <QString>

// Program starts with the rules of the Windows shell and process creation that the programs
// rely on. The started program gets the starter's current directory and environment, runs in
// a session of its own so that it outlives its starter, and inherits no file descriptor but
// standard input, output and error (so no lock of the starter passes to it).
// Both return whether the program could be started; on failure GetLastError() (vcl/files.h) says why.
// A file that is not executable is not started.

// Starts a program the way the desktop shell does: a relative file name is resolved against
// the current directory.
bool ShellExecute(const QString& file);

// Starts a program from a command line: the first word (quoted when it holds blanks) names
// the program, the rest are its arguments. A name without a directory part is looked for in
// the directory of the running executable first, then in the current directory.
bool CreateProcess(const QString& commandLine);
