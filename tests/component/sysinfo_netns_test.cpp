// The network helpers against a real kernel: each test makes a network namespace of its own with
// `ip netns`, gives it interfaces with chosen indices, hardware addresses and IPv4 addresses, and
// asks from a thread that has entered it.

#include "f_commfun.h"
#include "network_namespace.h"
#include "quiet_log_scope.h"
#include "os/netinfo.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

namespace {

struct AdapterRow {
    std::string name;
    unsigned short linkType;
    std::string address;  // hex digits

    bool operator==(const AdapterRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AdapterRow& row)
{
    return out << row.name << "/" << row.linkType << "/" << row.address;
}

std::string Hex(const std::vector<unsigned char>& bytes)
{
    std::string text;
    for (unsigned char b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

// Every second character of a machine identifier: the adapter text that went into it.
QString AdapterPart(const QString& machineId)
{
    QString part;
    for (qsizetype i = 1; i < machineId.size(); i += 2)
        part += machineId[i];
    return part;
}

// Writes text to a control file of sysfs; false with errno set when the kernel refuses it.
bool WriteControl(const char* path, const QByteArray& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    const int error = errno;
    ::close(fd);
    errno = error;
    return written;
}

QString HostName()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return QString::fromLocal8Bit(host);
}

} // namespace

class NetnsTest : public testing::Test {
protected:
    void SetUp() override
    {
        const QString unavailable = NetworkNamespace::Unavailable();
        if (!unavailable.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        FNs = std::make_unique<NetworkNamespace>(QStringLiteral("sysinfo"));
        ASSERT_TRUE(FNs->Made()) << FNs->LastError().toStdString();
        ASSERT_TRUE(FLog.Ready());
    }

    // `ip -n <namespace> <words>`, which must succeed.
    void InNs(const QString& words) { ASSERT_TRUE(FNs->Ip(words)) << FNs->LastError().toStdString(); }

    // Runs work on a thread that has entered the namespace; false when it could not enter.
    bool Inside(const std::function<void()>& work) { return FNs->Inside(work); }

    // A persistent tap device whose link type is changed, so it keeps a 6-byte hardware
    // address but is no Ethernet adapter.
    void AddTapOfLinkType(const QString& name, unsigned short linkType, const QString& address)
    {
        InNs(QStringLiteral("tuntap add mode tap name ") + name);
        bool changed = false;
        ASSERT_TRUE(Inside([&] {
            const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return;
            ifreq request{};
            std::strncpy(request.ifr_name, name.toLatin1().constData(), IFNAMSIZ - 1);
            request.ifr_flags = IFF_TAP | IFF_NO_PI;
            changed = ::ioctl(fd, TUNSETIFF, &request) == 0 && ::ioctl(fd, TUNSETLINK, static_cast<unsigned long>(linkType)) == 0;
            ::close(fd);
        }));
        ASSERT_TRUE(changed) << std::strerror(errno);
        InNs(QStringLiteral("link set ") + name + QStringLiteral(" address ") + address);
    }

    std::vector<AdapterRow> Adapters()
    {
        std::vector<AdapterRow> rows;
        EXPECT_TRUE(Inside([&] {
            const auto adapters = os::NetworkAdapters();
            if (!adapters)
                return;
            for (const os::NetworkAdapter& a : *adapters)
                rows.push_back({a.name, a.linkType, Hex(a.hardwareAddress)});
        }));
        return rows;
    }

    int IndexOf(const QString& name)
    {
        int index = 0;
        EXPECT_TRUE(Inside([&] { index = static_cast<int>(if_nametoindex(name.toLatin1().constData())); }));
        return index;
    }

    struct AdapterAnswer {
        bool found = false;
        QString address = QStringLiteral("previous");
        QString machineId;
    };

    AdapterAnswer AskAdapter()
    {
        AdapterAnswer answer;
        EXPECT_TRUE(Inside([&] {
            answer.found = GetAdapterAddress(answer.address);
            answer.machineId = GetMachineId();
        }));
        return answer;
    }

    std::unique_ptr<NetworkNamespace> FNs;
    QuietLogScope FLog;
};

TEST_F(NetnsTest, AdaptersWithHardwareAddressesInIndexOrder)
{
    // A tun device has no hardware address; the loopback device is left out.
    InNs(QStringLiteral("tuntap add mode tun name tn0"));
    InNs(QStringLiteral("link add name b1 index 30 address 02:00:00:00:00:30 type veth peer name b2 index 7 address 02:00:00:00:00:07"));
    InNs(QStringLiteral("link set lo up"));

    const std::vector<AdapterRow> expected{{"b2", ARPHRD_ETHER, "020000000007"}, {"b1", ARPHRD_ETHER, "020000000030"}};
    EXPECT_EQ(Adapters(), expected);

    std::optional<os::AdapterHardwareAddress> status;
    ASSERT_TRUE(Inside([&] { status = os::HardwareAddressOf(30); }));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->linkType, ARPHRD_ETHER);
    EXPECT_EQ(Hex({status->address.begin(), status->address.end()}), "020000000030");
}

TEST_F(NetnsTest, FirstAdapterGivesTheAddressAndLaterIndicesAreSkipped)
{
    InNs(QStringLiteral("link add name b1 index 30 address 02:00:00:00:00:30 type veth peer name b2 index 7 address 02:00:00:00:00:07"));

    const AdapterAnswer answer = AskAdapter();
    EXPECT_TRUE(answer.found);
    // b2 is entry 0 with index 7; b1's index 30 is above it, so b1 is never asked.
    EXPECT_EQ(answer.address, QStringLiteral("020000000007"));
    EXPECT_EQ(answer.machineId.size(), 24);
    EXPECT_EQ(AdapterPart(answer.machineId), QStringLiteral("020000000007"));
}

TEST_F(NetnsTest, NonEthernetFirstAdapterGivesNoAddressAndTheFallbackId)
{
    AddTapOfLinkType(QStringLiteral("tp0"), ARPHRD_IEEE802, QStringLiteral("02:00:00:00:00:33"));
    InNs(QStringLiteral("link add name v1 index 20 address 02:00:00:00:00:11 type veth peer name v2 index 21 address 02:00:00:00:00:22"));

    const std::vector<AdapterRow> expected{{"tp0", ARPHRD_IEEE802, "020000000033"},
                                           {"v1", ARPHRD_ETHER, "020000000011"},
                                           {"v2", ARPHRD_ETHER, "020000000022"}};
    EXPECT_EQ(Adapters(), expected);
    EXPECT_LT(IndexOf(QStringLiteral("tp0")), 20);

    const AdapterAnswer answer = AskAdapter();
    EXPECT_FALSE(answer.found);
    EXPECT_EQ(answer.address, QString());
    EXPECT_EQ(AdapterPart(answer.machineId), QStringLiteral("00080267FC9B"));
}

TEST_F(NetnsTest, NoAdapterGivesEmptyTextAndTheFallbackId)
{
    InNs(QStringLiteral("link set lo up"));
    InNs(QStringLiteral("tuntap add mode tun name tn0"));

    EXPECT_EQ(Adapters(), std::vector<AdapterRow>{});
    const AdapterAnswer answer = AskAdapter();
    EXPECT_FALSE(answer.found);
    EXPECT_EQ(answer.address, QString());
    EXPECT_EQ(AdapterPart(answer.machineId), QStringLiteral("00080267FC9B"));
}

struct AddressSetup {
    const char* name;
    QStringList additions;  // "<interface> <address/prefix>", in the order they are added
    QStringList listed;     // the addresses as the kernel lists them
    const char* chosen;
};

void PrintTo(const AddressSetup& setup, std::ostream* out)
{
    *out << setup.name;
}

class NetnsAddressTest : public NetnsTest, public testing::WithParamInterface<AddressSetup> {};

TEST_P(NetnsAddressTest, KernelOrderAndPreference)
{
    InNs(QStringLiteral("link set lo up"));
    InNs(QStringLiteral("link add name v1 index 20 type veth peer name v2 index 21"));
    for (const QString& addition : GetParam().additions) {
        const QStringList words = addition.split(QLatin1Char(' '));
        InNs(QStringLiteral("address add %1 dev %2").arg(words[1], words[0]));
    }

    QStringList listed;
    bool found = false;
    QString address = QStringLiteral("previous");
    ASSERT_TRUE(Inside([&] {
        if (const auto entries = os::Ipv4InterfaceAddresses())
            for (const auto& entry : *entries)
                listed << QString::fromStdString(entry.address);
        found = GetLocalIPAddress(address);
    }));
    EXPECT_EQ(listed, GetParam().listed);
    EXPECT_TRUE(found);
    EXPECT_EQ(address, QString::fromLatin1(GetParam().chosen));
    EXPECT_EQ(FLog.LogText(), QString());
    EXPECT_TRUE(FLog.Boxes().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetnsAddressTest,
    testing::Values(
        AddressSetup{"marker_wins", {"v1 10.0.0.5/24", "v2 192.168.1.20/24"}, {"10.0.0.5", "192.168.1.20"}, "192.168.1.20"},
        AddressSetup{"last_without_marker", {"v1 10.0.0.5/24", "v2 172.16.0.3/16"}, {"10.0.0.5", "172.16.0.3"}, "172.16.0.3"},
        AddressSetup{"marker_inside_address",
                     {"v1 10.192.168.7/24", "v2 172.16.0.3/16"},
                     {"10.192.168.7", "172.16.0.3"},
                     "10.192.168.7"},
        // the kernel lists interface by interface, whatever order the addresses came in
        AddressSetup{"interface_order", {"v2 172.16.0.3/16", "v1 10.0.0.5/24"}, {"10.0.0.5", "172.16.0.3"}, "172.16.0.3"},
        AddressSetup{"added_order_on_one_interface",
                     {"v1 172.16.0.3/16", "v1 10.0.0.5/24"},
                     {"172.16.0.3", "10.0.0.5"},
                     "10.0.0.5"},
        AddressSetup{"first_of_two_markers",
                     {"v1 10.0.0.5/24", "v1 192.168.7.1/24", "v2 192.168.1.20/24"},
                     {"10.0.0.5", "192.168.7.1", "192.168.1.20"},
                     "192.168.7.1"}),
    [](const testing::TestParamInfo<AddressSetup>& info) { return std::string(info.param.name); });

TEST_F(NetnsTest, OnlyLoopbackGivesFalseAndTheTcpIpRecord)
{
    InNs(QStringLiteral("link set lo up"));
    InNs(QStringLiteral("link add name v1 index 20 type veth peer name v2 index 21"));
    InNs(QStringLiteral("address add 127.0.0.2/8 dev lo"));

    bool found = true;
    QString address = QStringLiteral("previous");
    ASSERT_TRUE(Inside([&] { found = GetLocalIPAddress(address); }));
    EXPECT_FALSE(found);
    EXPECT_EQ(address, QStringLiteral("previous"));
    EXPECT_TRUE(FLog.Boxes().isEmpty());
    EXPECT_TRUE(FLog.LogText().endsWith(QStringLiteral(": Please check the set of TCP/IP! HOST:") + HostName() + QStringLiteral("\r\n")))
        << FLog.LogText().toStdString();
}

// The real /sys: an adapter with a device behind it (a netdevsim port, made in the test's
// namespace) beside a veth pair with lower indices and an address of the preferred kind. The
// machine's facts are read through a sysfs mounted again in a mount namespace of the asking thread,
// the only way the namespace's interfaces appear under /sys/class/net.
TEST_F(NetnsTest, DeviceBackedAdapterIsTakenOnTheRealSysfs)
{
    if (!QFileInfo::exists(QStringLiteral("/sys/bus/netdevsim")) && !QStandardPaths::findExecutable(QStringLiteral("modprobe")).isEmpty())
        QProcess::execute(QStringLiteral("modprobe"), {QStringLiteral("netdevsim")});
    if (!QFileInfo::exists(QStringLiteral("/sys/bus/netdevsim/new_device")))
        GTEST_SKIP() << "the kernel has no netdevsim (CONFIG_NETDEVSIM), the one adapter with a device behind it that a test can make";

    InNs(QStringLiteral("link set lo up"));
    InNs(QStringLiteral("link add name v1 index 2 address 02:00:00:00:00:11 type veth peer name v2 index 3 address 02:00:00:00:00:22"));
    InNs(QStringLiteral("address add 192.168.1.20/24 dev v1"));
    // Device numbers are the machine's; the port's interface appears in the writer's namespace.
    const QByteArray id = QByteArray::number(70000 + getpid() % 10000);
    bool made = false;
    ASSERT_TRUE(Inside([&] { made = WriteControl("/sys/bus/netdevsim/new_device", id + " 1"); }));
    ASSERT_TRUE(made) << std::strerror(errno);
    const auto removeDevice = qScopeGuard([&] { WriteControl("/sys/bus/netdevsim/del_device", id); });
    QString card;
    for (const AdapterRow& row : Adapters())
        if (row.name != "v1" && row.name != "v2")
            card = QString::fromStdString(row.name);
    ASSERT_FALSE(card.isEmpty());
    InNs(QStringLiteral("link set %1 address 02:00:00:00:00:44").arg(card));
    InNs(QStringLiteral("address add 10.1.2.3/24 dev %1").arg(card));
    InNs(QStringLiteral("link set %1 up").arg(card));

    QString mounted = QStringLiteral("no mount namespace");
    bool vethListed = false, cardBacked = false, vethBacked = true, adapterFound = false, addressFound = false;
    QString adapter, address;
    ASSERT_TRUE(Inside([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
            mounted += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        mounted.clear();
        vethListed = QFileInfo::exists(QStringLiteral("/sys/class/net/v1"));
        cardBacked = os::IsDeviceBacked(card.toStdString());
        vethBacked = os::IsDeviceBacked("v1");
        adapterFound = GetAdapterAddress(adapter);
        addressFound = GetLocalIPAddress(address);
    }));
    ASSERT_TRUE(mounted.isEmpty()) << mounted.toStdString();
    EXPECT_TRUE(vethListed);
    EXPECT_TRUE(cardBacked);
    EXPECT_FALSE(vethBacked);
    // The card, although the veth pair comes first and holds the preferred kind of address.
    EXPECT_TRUE(adapterFound);
    EXPECT_EQ(adapter, QStringLiteral("020000000044"));
    EXPECT_TRUE(addressFound);
    EXPECT_EQ(address, QStringLiteral("10.1.2.3"));
}
