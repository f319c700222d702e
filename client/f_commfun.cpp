/*
 * Shared text helpers, a serialized error log, and the machine facts sent with an update check.
 * The local address comes from the interface list, preferring interfaces with a device behind them
 * and then an address containing "192.168.". The adapter address comes from a LANA list and one
 * status query per LANA. The machine id interleaves the volume serial with that address. The rule
 * functions take the system's answers as arguments, and the Get wrappers feed them live answers.
 */
#include "f_commfun.h"

#include "os/clock.h"
#include "os/netinfo.h"
#include "os/volume.h"
#include "product/error_log.h"
#include "vcl/application.h"

#include <QFile>
#include <QMutex>
#include <algorithm>
#include <cstring>
#include <vector>


QString Trim(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // For example, "\t ab \n" gives "ab", and a text made only of blanks and control characters
    // gives empty text.
    while (begin < end && text.at(begin).unicode() <= ' ')
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= ' ')
        --end;
    return text.mid(begin, end - begin);
}

QString LogFileName(const QString& shortDate)
{
    return product::ErrorLogFileName(shortDate);
}

void WriteLog(const QString& text, int mode)
{
    // Any mode other than LogQuietly shows the dialog, and the dialog is shown before the lock is
    // taken.
    if (mode != LogQuietly)
        Application->MessageBox(text + QStringLiteral("\n\n( Remind system manager the information )"),
                                QStringLiteral("Error"), MB_OK | MB_ICONERROR);
    // The download's thread logs as well as the window's: one whole record at a time.
    static QMutex appending;
    const QMutexLocker lock(&appending);
    product::AppendErrorLogRecord(os::FormatLocalTime("%x"), os::FormatLocalTime("%X"), Application->Title, text);
}

namespace {
const QString kPreferredMarker = QStringLiteral("192.168.");
const QString kTcpIpText = QStringLiteral("Please check the set of TCP/IP! HOST:");
const QString kFallbackVolume = QStringLiteral("9999999999");
const QString kFallbackAdapter = QStringLiteral("00080267FC9B");
} // namespace

QString GetAppVersion()
{
    return AppVersionOf(ExeName());
}

QString HostNameErrorText(int error)
{
    // gethostname fails with ENAMETOOLONG where Windows reports a too small buffer as WSAEFAULT;
    // the other Windows Sockets codes have no counterpart here.
    if (os::IsNameTooLongError(error))
        return QStringLiteral("Winsock2 error! Code=WSAEFAULT ");
    return {};
}

bool ChooseLocalAddress(const QStringList& addresses, const QString& hostName, QString& address)
{
    if (addresses.isEmpty()) {
        WriteLog(kTcpIpText + hostName, LogQuietly);
        return false;
    }
    for (const QString& candidate : addresses) {
        address = candidate;
        if (candidate.contains(kPreferredMarker))
            break;
    }
    return true;
}

bool GetLocalIPAddress(QString& address)
{
    // The host name and the interfaces' addresses come from the kernel as asked; nothing is started first.
    char hostName[80];
    // strnlen below caps the length at the buffer size even if a truncated name has no terminator.
    std::memset(hostName, 0, sizeof hostName);
    if (const int error = os::GetHostName(hostName, sizeof hostName); error != 0) {
        // Any error other than a too-long name returns false without a log record.
        const QString text = HostNameErrorText(error);
        if (!text.isEmpty())
            WriteLog(text, LogQuietly);
        return false;
    }
    const QString host = QString::fromLocal8Bit(hostName, static_cast<qsizetype>(::strnlen(hostName, sizeof hostName)));

    // The host's own name often resolves only to loopback here, so the interfaces' addresses
    // stand in for its address list.
    const auto entries = os::Ipv4InterfaceAddresses();
    // A failed enumeration logs the same text as an empty candidate list.
    if (!entries) {
        WriteLog(kTcpIpText + host, LogQuietly);
        return false;
    }
    return ChooseLocalAddress(LocalAddressCandidates(*entries, os::SysfsRoot), host, address);
}

QStringList LocalAddressCandidates(const std::vector<os::Ipv4InterfaceAddress>& entries, const std::string& sysfsRoot)
{
    QStringList all;
    QStringList backed;
    for (const os::Ipv4InterfaceAddress& entry : entries) {
        all << QString::fromStdString(entry.address);
        if (os::IsDeviceBacked(entry.interfaceName, sysfsRoot))
            backed << all.last();
    }
    // A single interface with a device behind it is enough to drop all the others. A host with
    // only bridges offers all of its addresses.
    return backed.isEmpty() ? all : backed;
}

bool ChooseAdapter(const QList<int>& lanas, const AdapterStatusQuery& status, QString& address)
{
    QString working;
    for (qsizetype i = 0; i < lanas.size(); ++i) {
        // The first entry is always queried. With lanas 3, 1, 5, queries go to 3 and 1. After the
        // index sort in AdapterLanas, only entries equal to the smallest index are asked.
        if (lanas[i] > lanas[0])
            continue;
        const std::optional<AdapterStatus> answer = status(lanas[i]);
        // A later Ethernet answer overwrites an earlier one. Failed answers and answers of other
        // link types leave the result unchanged.
        if (answer && answer->linkType == os::LinkTypeEthernet) {
            const auto& a = answer->address;
            // Bytes 00 1A 2B 3C 4D 5E give "001A2B3C4D5E".
            working = QString::asprintf("%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
        }
    }
    address = working;
    return !working.isEmpty();
}

QList<int> AdapterLanas(const std::vector<os::NetworkAdapter>& adapters, const std::string& sysfsRoot)
{
    // The adapters with a hardware address stand for the LANAs, numbered by interface index; the
    // list held at most 255 numbers.
    std::vector<const os::NetworkAdapter*> chosen;
    for (const os::NetworkAdapter& adapter : adapters)
        if (os::IsDeviceBacked(adapter.name, sysfsRoot))
            chosen.push_back(&adapter);
    // When no adapter has a device behind it, every adapter is taken in enumeration order,
    // unsorted.
    if (chosen.empty()) {
        for (const os::NetworkAdapter& adapter : adapters)
            chosen.push_back(&adapter);
    } else {
        std::stable_sort(chosen.begin(), chosen.end(), [](auto* a, auto* b) { return a->index < b->index; });
    }
    QList<int> lanas;
    for (const os::NetworkAdapter* adapter : chosen) {
        if (lanas.size() == 255)
            break;
        lanas << adapter->index;
    }
    return lanas;
}

bool GetAdapterAddress(QString& address)
{
    // A failed enumeration counts as an empty list.
    QList<int> lanas;
    // If enumeration fails, lanas stays empty and ChooseAdapter assigns empty text and returns
    // false.
    if (const auto adapters = os::NetworkAdapters())
        lanas = AdapterLanas(*adapters, os::SysfsRoot);
    // Each status request reads the adapter's hardware address from the kernel afresh.
    return ChooseAdapter(
        lanas,
        [](int lana) -> std::optional<AdapterStatus> {
            const auto answer = os::HardwareAddressOf(lana);
            // A failed read drops only this adapter.
            if (!answer)
                return std::nullopt;
            return AdapterStatus{answer->linkType, answer->address};
        },
        address);
}

QString VolumeSerialText(std::optional<quint32> serial)
{
    // A serial of zero still gives "0". Only a missing serial uses the fallback.
    return serial ? QString::number(*serial) : kFallbackVolume;
}

QString GetVolumeSerial()
{
    return VolumeSerialText(os::VolumeSerialNumber("/"));
}

QString InterleaveMachineId(const QString& volume, const QString& adapter)
{
    QString v = volume;
    if (v.size() < adapter.size())
        v += adapter.mid(v.size());
    QString id;
    id.reserve(2 * adapter.size());
    for (qsizetype i = 0; i < adapter.size(); ++i) {
        id += v[i];
        id += adapter[i];
    }
    return id;
}

QString GetMachineId()
{
    QString adapter;
    // Both the live address and the fallback have 12 characters, so the id always has 24.
    if (!GetAdapterAddress(adapter))
        adapter = kFallbackAdapter;
    return InterleaveMachineId(GetVolumeSerial(), adapter);
}

bool SplitAtDelimiter(const QString& delimiter, QString& text, QString& head)
{
    // An empty delimiter would match at position 0, so it is rejected.
    if (delimiter.isEmpty())
        return false;
    const qsizetype at = text.indexOf(delimiter);
    if (at < 0)
        return false;
    // Only the first occurrence splits: delimiter "|" with text "1|2|3" gives head "1" and text
    // "2|3".
    head = text.left(at);
    text = text.mid(at + delimiter.size());
    return true;
}
