#pragma once

#include "os/netinfo.h"
#include "program_version.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Shared routines of the client's windows.

// Modes of WriteLog.
enum WriteLogMode : int {
    LogAndShow = 0,  // the text is shown in an error dialog first
    LogQuietly = 1,  // a log record only
};

// The one error-log routine. Records go to ./log/<short date>.log when that directory exists.
void WriteLog(const QString& text, int mode);

// The text with leading and trailing blanks and control characters removed (every character up to
// and including the blank), as the class library's Trim does.
QString Trim(const QString& text);

// The log file name for a short-date text: characters that a file name cannot hold are replaced.
QString LogFileName(const QString& shortDate);

// Facts about the running program and the machine. Nothing is cached: every call asks the
// system again.

// The FileVersion text of the running executable's version information, empty when it cannot be
// read. The callers' buffers held 64 characters with the terminating zero, so a longer text is
// cut to its first 63 bytes (never inside a multi-byte character).
QString GetAppVersion();

// The local IPv4 address in dotted-decimal form, preferring one that contains "192.168.". On
// false the address is left unchanged and a quiet log record may say why.
bool GetLocalIPAddress(QString& address);

// The hardware address of a network adapter as 12 upper-case hexadecimal digits. The address is
// always assigned: the digits with true, or empty text with false.
bool GetAdapterAddress(QString& address);

// The serial number of the root file system as unsigned decimal text; "9999999999" when it
// cannot be read.
QString GetVolumeSerial();

// The volume text and the adapter text interleaved character by character.
QString GetMachineId();

// Splits text at the first delimiter: head gets what stood before it, text what stood after it.
// False, with both unchanged, when the delimiter is empty or does not occur.
bool SplitAtDelimiter(const QString& delimiter, QString& text, QString& head);

// The rules of the routines above with the system's answers passed in, so that tests can give
// them any answers.

// The quiet log text for an errno value of a failed host-name call; empty for errors that are
// not logged.
QString HostNameErrorText(int error);

// The addresses to walk: those of interfaces with a device behind them (sysfs under sysfsRoot),
// in the given order, so that bridges of virtual machines and containers are passed over; when
// no such interface has one, all of them.
QStringList LocalAddressCandidates(const std::vector<os::Ipv4InterfaceAddress>& entries, const std::string& sysfsRoot);

// Walks the addresses in order and keeps the first containing "192.168.", else the last one.
// With no address: logs "Please check the set of TCP/IP! HOST:" + hostName quietly and returns
// false, leaving address unchanged.
bool ChooseLocalAddress(const QStringList& addresses, const QString& hostName, QString& address);

// The answer of one adapter status request.
struct AdapterStatus {
    unsigned short linkType = 0;  // the kernel's link type (ARPHRD_*)
    std::array<unsigned char, 6> address{};
};
// Asks for the status of the adapter with this LANA number; empty when the request fails.
using AdapterStatusQuery = std::function<std::optional<AdapterStatus>(int lana)>;

// The LANA list: the interface indices of the adapters with a device behind them (sysfs under
// sysfsRoot) in index order, so that the network card is asked and not a virtual interface made
// afresh at each boot; when no adapter has one, every adapter in the given order. At most 255.
QList<int> AdapterLanas(const std::vector<os::NetworkAdapter>& adapters, const std::string& sysfsRoot);

// Queries, in list order, every LANA whose number is not above that of the first entry; the last
// Ethernet adapter that answers gives the address. address is always assigned.
bool ChooseAdapter(const QList<int>& lanas, const AdapterStatusQuery& status, QString& address);

// The volume text for a serial number, or the fallback when there is none.
QString VolumeSerialText(std::optional<quint32> serial);

// The machine identifier: the volume text is padded with the adapter text's tail to the adapter
// text's length, then the two alternate, volume character first.
QString InterleaveMachineId(const QString& volume, const QString& adapter);
