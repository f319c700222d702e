#include "f_commfun.h"

#include "os/clock.h"
#include "os/netinfo.h"
#include "os/version_record.h"
#include "os/volume.h"
#include "product/error_log.h"
#include "vcl/application.h"
#include "vcl/version_info.h"

#include <QFile>
#include <QMutex>
#include <algorithm>
#include <cstring>
#include <vector>


QString Trim(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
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
// A version text is cut to 63 bytes: what the update check posts never grows past that.
constexpr std::size_t kVersionBound = 63;

bool IsVersionedFileType(std::uint32_t type)
{
    using namespace version_record;
    return type == VFT_APP || type == VFT_DLL || type == VFT_VXD || type == VFT_STATIC_LIB;
}

// The bytes of a zero-terminated text cut to bound bytes, without splitting a UTF-8 character.
QString BoundedText(const char* text, std::size_t available, std::size_t bound)
{
    const std::size_t length = ::strnlen(text, available);
    std::size_t n = std::min(length, bound);
    if (n < length)
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    return QString::fromUtf8(text, static_cast<qsizetype>(n));
}

// A string of the executable's version information, from the string table its translation
// names; empty when the file has no such string or is not of a versioned type.
QString VersionStringOf(const QString& executablePath, const char* name)
{
    const QByteArray path = QFile::encodeName(executablePath);
    const std::uint32_t size = GetFileVersionInfoSize(path.constData());
    if (size == 0)
        return {};
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfo(path.constData(), size, data.data()))
        return {};

    const void* value = nullptr;
    std::uint32_t length = 0;
    if (!VerQueryValue(data.data(), "\\", &value, &length) || length < sizeof(version_record::FixedFileInfo))
        return {};
    version_record::FixedFileInfo fixed;
    std::memcpy(&fixed, value, sizeof fixed);
    if (!IsVersionedFileType(fixed.fileType))
        return {};

    QString translation;
    if (VerQueryValue(data.data(), "\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
        std::uint32_t first = 0;
        std::memcpy(&first, value, sizeof first);
        translation = QString::asprintf("%04X%04X", first & 0xFFFF, first >> 16);
    }

    const QByteArray key = QStringLiteral("\\StringFileInfo\\%1\\%2").arg(translation, QLatin1String(name)).toLatin1();
    if (!VerQueryValue(data.data(), key.constData(), &value, &length))
        return {};
    return BoundedText(static_cast<const char*>(value), length, kVersionBound);
}
} // namespace

QString AppVersionOf(const QString& executablePath)
{
    return VersionStringOf(executablePath, "FileVersion");
}

QString OriginalFileNameOf(const QString& executablePath)
{
    return VersionStringOf(executablePath, "OriginalFilename");
}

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
    std::memset(hostName, 0, sizeof hostName);
    if (const int error = os::GetHostName(hostName, sizeof hostName); error != 0) {
        const QString text = HostNameErrorText(error);
        if (!text.isEmpty())
            WriteLog(text, LogQuietly);
        return false;
    }
    const QString host = QString::fromLocal8Bit(hostName, static_cast<qsizetype>(::strnlen(hostName, sizeof hostName)));

    // The host's own name often resolves only to loopback here, so the interfaces' addresses
    // stand in for its address list.
    const auto entries = os::Ipv4InterfaceAddresses();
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
    return backed.isEmpty() ? all : backed;
}

bool ChooseAdapter(const QList<int>& lanas, const AdapterStatusQuery& status, QString& address)
{
    QString working;
    for (qsizetype i = 0; i < lanas.size(); ++i) {
        if (lanas[i] > lanas[0])
            continue;
        const std::optional<AdapterStatus> answer = status(lanas[i]);
        if (answer && answer->linkType == os::LinkTypeEthernet) {
            const auto& a = answer->address;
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
    if (const auto adapters = os::NetworkAdapters())
        lanas = AdapterLanas(*adapters, os::SysfsRoot);
    // Each status request reads the adapter's hardware address from the kernel afresh.
    return ChooseAdapter(
        lanas,
        [](int lana) -> std::optional<AdapterStatus> {
            const auto answer = os::HardwareAddressOf(lana);
            if (!answer)
                return std::nullopt;
            return AdapterStatus{answer->linkType, answer->address};
        },
        address);
}

QString VolumeSerialText(std::optional<quint32> serial)
{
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
    if (!GetAdapterAddress(adapter))
        adapter = kFallbackAdapter;
    return InterleaveMachineId(GetVolumeSerial(), adapter);
}

bool SplitAtDelimiter(const QString& delimiter, QString& text, QString& head)
{
    if (delimiter.isEmpty())
        return false;
    const qsizetype at = text.indexOf(delimiter);
    if (at < 0)
        return false;
    head = text.left(at);
    text = text.mid(at + delimiter.size());
    return true;
}
