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

// Memory blocks of kLargeBlockBytes and more get pages of their own, which go back to the system
// when the block is freed. The C library otherwise raises that bound to the largest block freed so
// far, and the drawing surfaces that windows make anew at each size then stay in the heap, freed
// but held, a little more with every resize. Smaller blocks, far more of them, stay in the heap,
// which is quicker to get from (a bound of 128 KiB slowed the program's start).
constexpr unsigned kLargeBlockBytes = 1024 * 1024;
void ReturnLargeBlocksOnFree();

// The directory of the running executable, and the executable itself (links resolved).
QString OwnExecutableDir();
QString OwnExecutable();

// Replaces this process with the program file in folder, started there as its current directory
// and named shownName (its argv[0]); returns only on failure, with the errno value.
int BecomeProgram(const QString& folder, const QString& file, const QString& shownName);

} // namespace os
