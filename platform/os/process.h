#pragma once

#include <QString>
#include <QStringList>

// Program starts.

namespace os {

// Starts program (an absolute path) with arguments, as a grandchild in a session of its own so
// that it outlives its starter and leaves no zombie. It gets the starter's current directory and
// environment and no file descriptor but standard input, output and error (so no lock of the
// starter passes to it). 0 once the program runs, else the errno value of the failed step
// (the exec included).
int StartDetached(const QString& program, const QStringList& arguments);

// A write beyond the process's file-size limit then fails with EFBIG like any write error,
// instead of ending the process with SIGXFSZ. Programs started later get the default back.
void IgnoreFileSizeLimitSignal();

// The directory of the running executable.
QString OwnExecutableDir();

} // namespace os
