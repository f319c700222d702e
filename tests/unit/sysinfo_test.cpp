/*
 * Tests the pure helpers behind the machine id and the local address. One table builds the id by
 * interleaving a volume-serial text with an adapter address text; others pick the adapter and the
 * IPv4 address from candidate lists, map host-name errors to log text, and take a volume serial
 * from a file system UUID. Each helper receives its inputs as arguments: lists, a status-query
 * callback, or a sysfs root path. So tests feed fakes, FakeSysfs builds a throwaway directory tree
 * per case, and QuietLogScope captures log output and message boxes.
 */
#include "f_commfun.h"
#include "os/volume.h"
#include "product/product.h"
#include "quiet_log_scope.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>

// ---- SplitAtDelimiter

struct SplitCase {
    const char* delimiter;
    const char* text;
    bool split;
    const char* head;  // expected head; the head starts as "old"
    const char* rest;  // expected text afterwards
};

class SplitAtDelimiterTest : public testing::TestWithParam<SplitCase> {};

// head is preset to "old" so that rows can show it untouched when nothing is split; on a split the
// text keeps only what follows the first delimiter.
TEST_P(SplitAtDelimiterTest, SplitsAtTheFirstOccurrence)
{
    const SplitCase& c = GetParam();
    QString text = QString::fromUtf8(c.text);
    QString head = QStringLiteral("old");
    EXPECT_EQ(SplitAtDelimiter(QString::fromUtf8(c.delimiter), text, head), c.split);
    EXPECT_EQ(head, QString::fromUtf8(c.head));
    EXPECT_EQ(text, QString::fromUtf8(c.rest));
}

// An empty delimiter never splits; a delimiter at either end yields an empty head or an empty
// rest; text without the delimiter stays as it was.
INSTANTIATE_TEST_SUITE_P(Table, SplitAtDelimiterTest,
                         testing::Values(SplitCase{"|", "a|b|c", true, "a", "b|c"},
                                         SplitCase{"|", "abc", false, "old", "abc"},
                                         SplitCase{"", "a|b", false, "old", "a|b"},
                                         SplitCase{"|", "800|600", true, "800", "600"},
                                         SplitCase{"|", "|600", true, "", "600"},
                                         SplitCase{"|", "800|", true, "800", ""},
                                         SplitCase{"|", "", false, "old", ""},
                                         SplitCase{"|", "宽|高", true, "宽", "高"}));

// ---- GetMachineId

struct InterleaveCase {
    const char* volume;
    const char* adapter;
    const char* id;
};

class InterleaveMachineIdTest : public testing::TestWithParam<InterleaveCase> {};

// The rows show the volume text cut or padded to the adapter text's length, the padding taken from
// the end of the adapter text, before the characters alternate volume first. For example,
// "123456789" becomes "123456789DEE" and pairs with "00AABBCCDDEE" as 1 0, 2 0, 3 A and so on. An
// empty adapter text gives an empty id whatever the volume.
TEST_P(InterleaveMachineIdTest, AlternatesVolumeAndAdapterCharacters)
{
    const InterleaveCase& c = GetParam();
    EXPECT_EQ(InterleaveMachineId(QString::fromLatin1(c.volume), QString::fromLatin1(c.adapter)),
              QString::fromLatin1(c.id));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterleaveMachineIdTest,
    testing::Values(
        // nine digits: padded with the adapter's last three characters
        InterleaveCase{"123456789", "00AABBCCDDEE", "10203A4A5B6B7C8C9DDDEEEE"},
        // ten digits: the last two adapter characters are appended
        InterleaveCase{"4294967295", "00AABBCCDDEE", "40209A4A9B6B7C2C9D5DEEEE"},
        // the fallback volume text with the fallback adapter text
        InterleaveCase{"9999999999", "00080267FC9B", "90909098909296979F9C99BB"},
        // twelve or more characters: only the first twelve are used
        InterleaveCase{"ABCDEFGHIJKL", "00AABBCCDDEE", "A0B0CADAEBFBGCHCIDJDKELE"},
        InterleaveCase{"ABCDEFGHIJKLMNOP", "00AABBCCDDEE", "A0B0CADAEBFBGCHCIDJDKELE"},
        // serial 0
        InterleaveCase{"0", "00AABBCCDDEE", "0000AAAABBBBCCCCDDDDEEEE"},
        // the adapter text alone decides the length
        InterleaveCase{"12", "ABCD", "1A2BCCDD"}, InterleaveCase{"123", "", ""}));

// serial is absent when none could be read.
struct VolumeCase {
    std::optional<quint32> serial;
    const char* text;
};

void PrintTo(const VolumeCase& c, std::ostream* out)
{
    *out << c.text;
}

class VolumeSerialTextTest : public testing::TestWithParam<VolumeCase> {};

// The serial is printed as unsigned decimal, so 0x80000000 gives 2147483648 rather than a negative
// number; an absent serial gives the fallback text the interleave rows also use.
TEST_P(VolumeSerialTextTest, UnsignedDecimalOrFallback)
{
    EXPECT_EQ(VolumeSerialText(GetParam().serial), QString::fromLatin1(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Table, VolumeSerialTextTest,
                         testing::Values(VolumeCase{0u, "0"}, VolumeCase{4294967295u, "4294967295"},
                                         VolumeCase{0x80000000u, "2147483648"}, VolumeCase{917504u, "917504"},
                                         VolumeCase{std::nullopt, "9999999999"}));

// ---- GetLocalIPAddress

struct AddressCase {
    QStringList addresses;
    const char* chosen;
};

void PrintTo(const AddressCase& c, std::ostream* out)
{
    *out << c.addresses.join(QLatin1Char(',')).toStdString();
}

class ChooseLocalAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(ChooseLocalAddressTest, PrefersTheMarkerElseTakesTheLast)
{
    // Preset so each row shows that the output is overwritten.
    QString address = QStringLiteral("unchanged");
    EXPECT_TRUE(ChooseLocalAddress(GetParam().addresses, QStringLiteral("host"), address));
    EXPECT_EQ(address, QString::fromLatin1(GetParam().chosen));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChooseLocalAddressTest,
    testing::Values(AddressCase{{"10.0.0.5", "192.168.1.20"}, "192.168.1.20"},
                    AddressCase{{"10.0.0.5", "172.16.0.3"}, "172.16.0.3"},
                    AddressCase{{"10.192.168.7", "172.16.0.3"}, "10.192.168.7"},
                    AddressCase{{"192.168.1.20", "192.168.2.30"}, "192.168.1.20"},
                    AddressCase{{"172.16.0.3", "192.168.2.30", "10.0.0.9"}, "192.168.2.30"},
                    // "192.168" without its trailing dot is no marker
                    AddressCase{{"10.1.192.168", "10.0.0.9"}, "10.0.0.9"},
                    AddressCase{{"10.0.0.5"}, "10.0.0.5"}));

// QuietLogScope must report ready before each test; the tests then read the message boxes and log
// text it recorded.
class QuietLogTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(FLog.Ready()); }
    QuietLogScope FLog;
};

// With no addresses the call returns false, keeps the caller's value and shows no box, and the log
// ends with one CRLF-terminated line that names the host and carries the program title before it.
TEST_F(QuietLogTest, NoAddressLogsTheHostAndLeavesTheOutput)
{
    QString address = QStringLiteral("10.9.9.9");
    EXPECT_FALSE(ChooseLocalAddress({}, QStringLiteral("build-host"), address));
    EXPECT_EQ(address, QStringLiteral("10.9.9.9"));
    EXPECT_TRUE(FLog.Boxes().isEmpty());
    EXPECT_TRUE(FLog.LogText().endsWith(QStringLiteral(": Please check the set of TCP/IP! HOST:build-host\r\n"))) << FLog.LogText().toStdString();
    EXPECT_TRUE(FLog.LogText().contains(product::kApplicationTitle + QStringLiteral(": ")));
}

// A found address writes nothing to the log.
TEST_F(QuietLogTest, FoundAddressWritesNoRecord)
{
    QString address;
    EXPECT_TRUE(ChooseLocalAddress({QStringLiteral("10.0.0.5")}, QStringLiteral("build-host"), address));
    EXPECT_EQ(FLog.LogText(), QString());
}

struct HostErrorCase {
    int error;
    const char* text;
};

class HostNameErrorTextTest : public testing::TestWithParam<HostErrorCase> {};

// EFAULT and ENAMETOOLONG both map to the same Winsock-style text, trailing blank included; every
// other errno gives an empty string.
TEST_P(HostNameErrorTextTest, OnlyTheBufferErrorsAreLogged)
{
    EXPECT_EQ(HostNameErrorText(GetParam().error), QString::fromLatin1(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Table, HostNameErrorTextTest,
                         testing::Values(HostErrorCase{EFAULT, "Winsock2 error! Code=WSAEFAULT "},
                                         HostErrorCase{ENAMETOOLONG, "Winsock2 error! Code=WSAEFAULT "},
                                         HostErrorCase{EINVAL, ""}, HostErrorCase{EPERM, ""}));

// ---- GetAdapterAddress

struct FakeAdapter {
    int lana;
    // false makes the fake status query fail for this number.
    bool answers;
    unsigned short linkType;
    std::array<unsigned char, 6> address;
};

// lanas is the list as given, queried the numbers that must be asked and in what order, and chosen
// the expected address text.
struct AdapterCase {
    const char* name;
    QList<int> lanas;
    QList<FakeAdapter> adapters;
    QList<int> queried;
    const char* chosen;
};

void PrintTo(const AdapterCase& c, std::ostream* out)
{
    *out << c.name;
}

class ChooseAdapterTest : public testing::TestWithParam<AdapterCase> {};

TEST_P(ChooseAdapterTest, QueriesBySkipRuleAndTheLastEthernetWins)
{
    const AdapterCase& c = GetParam();
    QList<int> queried;
    // Records each number asked, then answers from the matching fake only if it answers; otherwise
    // returns nullopt, like a failed status query.
    const AdapterStatusQuery status = [&](int lana) -> std::optional<AdapterStatus> {
        queried << lana;
        for (const FakeAdapter& a : c.adapters)
            if (a.lana == lana && a.answers)
                return AdapterStatus{a.linkType, a.address};
        return std::nullopt;
    };
    // Preset to show that the output is replaced, and becomes empty when no Ethernet adapter
    // answers.
    QString address = QStringLiteral("previous");
    const bool found = ChooseAdapter(c.lanas, status, address);
    EXPECT_EQ(queried, c.queried);
    EXPECT_EQ(address, QString::fromLatin1(c.chosen));
    // Success and a non-empty address always go together.
    EXPECT_EQ(found, !address.isEmpty());
}

constexpr unsigned short kEther = 1;        // ARPHRD_ETHER
constexpr unsigned short kIeee802 = 6;      // ARPHRD_IEEE802
constexpr unsigned short kTunnel = 768;     // ARPHRD_TUNNEL
const FakeAdapter kLana3{3, true, kEther, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
const FakeAdapter kLana0{0, true, kEther, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}};
const FakeAdapter kLana6{6, true, kEther, {0x66, 0x66, 0x66, 0x66, 0x66, 0x66}};

// Of the adapters asked, the last Ethernet one to answer wins; a later non-Ethernet or failed
// answer keeps the earlier one. The text is two uppercase hex digits per byte with no separators,
// so {0xAB, 0, 0, 0, 0, 0x0F} becomes "AB000000000F". Not every number listed is asked: {3, 0, 6}
// asks 3 and 0, and {0, 1, 2} only 0, while {4, 4} asks both.
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseAdapterTest,
    testing::Values(
        AdapterCase{"list_3_0_6_queries_3_and_0", {3, 0, 6}, {kLana3, kLana0, kLana6}, {3, 0}, "DEADBEEF0001"},
        AdapterCase{"list_0_1_2_queries_0_only",
                    {0, 1, 2},
                    {kLana0, {1, true, kEther, {1, 1, 1, 1, 1, 1}}, {2, true, kEther, {2, 2, 2, 2, 2, 2}}},
                    {0},
                    "DEADBEEF0001"},
        AdapterCase{"two_ethernet_later_wins", {3, 0}, {kLana3, kLana0}, {3, 0}, "DEADBEEF0001"},
        AdapterCase{"later_non_ethernet_keeps_earlier",
                    {3, 0},
                    {kLana3, {0, true, kIeee802, {9, 9, 9, 9, 9, 9}}},
                    {3, 0},
                    "001A2B3C4D5E"},
        AdapterCase{"later_failed_status_keeps_earlier", {3, 0}, {kLana3, {0, false, kEther, {}}}, {3, 0}, "001A2B3C4D5E"},
        AdapterCase{"only_non_ethernet",
                    {5, 2},
                    {{5, true, kIeee802, {1, 2, 3, 4, 5, 6}}, {2, true, kTunnel, {10, 0, 0, 1, 0, 0}}},
                    {5, 2},
                    ""},
        AdapterCase{"equal_numbers_are_queried", {4, 4}, {{4, true, kEther, {0xAB, 0, 0, 0, 0, 0x0F}}}, {4, 4}, "AB000000000F"},
        AdapterCase{"empty_list", {}, {}, {}, ""}),
    [](const testing::TestParamInfo<AdapterCase>& info) { return std::string(info.param.name); });

// With no adapter answering, ChooseAdapter fails and the adapter text stays empty. The fallback
// adapter text then pads "123456789" with its last three characters, "C9B", before interleaving.
TEST(GetMachineIdRule, FallbackAdapterTextWhenNoEthernetAnswers)
{
    // The same rule that GetMachineId applies with the system's answers.
    QString adapter;
    ASSERT_FALSE(ChooseAdapter({1}, [](int) { return std::optional<AdapterStatus>(); }, adapter));
    EXPECT_EQ(adapter, QString());
    EXPECT_EQ(InterleaveMachineId(QStringLiteral("123456789"), QStringLiteral("00080267FC9B")),
              QStringLiteral("10203048506276879FCC99BB"));
}

// ---- Which adapters and addresses count: a small fake sysfs tree per case

struct FakeInterface {
    const char* name;
    int index;
    unsigned short linkType;
    std::array<unsigned char, 6> address;
    bool device;  // a device behind it in sysfs
};

// <root>/class/net/<name>/ for every interface, with device/ for those backed by one.
class FakeSysfs {
public:
    // Once one mkpath fails, FReady stays false and the short-circuit skips the remaining
    // directories.
    explicit FakeSysfs(const QList<FakeInterface>& interfaces)
    {
        for (const FakeInterface& i : interfaces) {
            const QString dir = FRoot.filePath(QStringLiteral("class/net/") + QString::fromLatin1(i.name));
            FReady = FReady && QDir().mkpath(i.device ? dir + QStringLiteral("/device") : dir);
        }
    }
    // Also requires the temporary directory itself to have been created.
    bool Ready() const { return FRoot.isValid() && FReady; }
    std::string Root() const { return FRoot.path().toStdString(); }

private:
    // QTemporaryDir removes the whole tree when the fake is destroyed.
    QTemporaryDir FRoot;
    bool FReady = true;
};

constexpr unsigned short kSit = 776;       // ARPHRD_SIT
constexpr unsigned short kIpip = 768;      // ARPHRD_TUNNEL, tunl0
const FakeInterface kIfb0{"ifb0", 2, kEther, {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55}, false};
const FakeInterface kSit0{"sit0", 3, kSit, {0, 0, 0, 0, 0, 0}, false};
const FakeInterface kEth0{"eth0", 4, kEther, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, true};
const FakeInterface kVirbr0{"virbr0", 5, kEther, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, false};
const FakeInterface kVeth{"veth1a2b", 6, kEther, {0x6E, 0x01, 0x02, 0x03, 0x04, 0x05}, false};
const FakeInterface kWlan0{"wlan0", 7, kEther, {0x00, 0x21, 0x6A, 0x01, 0x02, 0x03}, true};

struct AdapterTreeCase {
    const char* name;
    QList<FakeInterface> kernelOrder;
    QList<int> queried;
    const char* chosen;
};

void PrintTo(const AdapterTreeCase& c, std::ostream* out)
{
    *out << c.name;
}

class AdapterTreeTest : public testing::TestWithParam<AdapterTreeCase> {};

// The adapter records follow the fake kernel order and every status query is answered from that
// list, so only AdapterLanas and the skip rule decide which numbers are asked.
TEST_P(AdapterTreeTest, DeviceBackedAdaptersByIndexElseTheWholeList)
{
    const AdapterTreeCase& c = GetParam();
    const FakeSysfs sysfs(c.kernelOrder);
    ASSERT_TRUE(sysfs.Ready());
    std::vector<os::NetworkAdapter> adapters;
    for (const FakeInterface& i : c.kernelOrder)
        adapters.push_back({i.index, i.name, i.linkType, {i.address.begin(), i.address.end()}});
    QList<int> queried;
    const AdapterStatusQuery status = [&](int lana) -> std::optional<AdapterStatus> {
        queried << lana;
        for (const FakeInterface& i : c.kernelOrder)
            if (i.index == lana)
                return AdapterStatus{i.linkType, i.address};
        return std::nullopt;
    };
    QString address;
    // AdapterLanas's result goes straight to ChooseAdapter, so queried reflects both the device
    // filter and the skip rule.
    ChooseAdapter(AdapterLanas(adapters, sysfs.Root()), status, address);
    EXPECT_EQ(queried, c.queried);
    EXPECT_EQ(address, QString::fromLatin1(c.chosen));
}

// When any interface has device/, only those are listed, lowest index first: {wlan0 7, veth 6,
// eth0 4} asks 4 first whatever the kernel order. With none, all interfaces come in kernel order,
// so {veth, ifb0, virbr0} asks 6, 2 and 5 and the last Ethernet, virbr0, wins. In {sit0, virbr0}
// only 3, a tunnel, is asked, so no address results.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterTreeTest,
    testing::Values(
        // the review machine: ifb0 lowest, the card behind bridges, tunnels and a veth
        AdapterTreeCase{"card_among_virtual", {kIfb0, kSit0, kEth0, kVirbr0, kVeth}, {4}, "001A2B3C4D5E"},
        AdapterTreeCase{"tunnel_first", {kSit0, {"tunl0", 1, kIpip, {}, false}, kEth0}, {4}, "001A2B3C4D5E"},
        AdapterTreeCase{"kernel_order_is_not_index_order", {kWlan0, kVeth, kEth0}, {4}, "001A2B3C4D5E"},
        // two cards: the lower index is first, and the skip rule leaves the other unasked
        AdapterTreeCase{"two_cards", {kEth0, kWlan0, kIfb0}, {4}, "001A2B3C4D5E"},
        // containers and namespaces: no device anywhere, today's list in the kernel's order
        AdapterTreeCase{"none_physical", {kVeth, kIfb0, kVirbr0}, {6, 2, 5}, "525400123456"},
        AdapterTreeCase{"none_physical_tunnel_first", {kSit0, kVirbr0}, {3}, ""}),
    [](const testing::TestParamInfo<AdapterTreeCase>& info) { return std::string(info.param.name); });

struct AddressTreeCase {
    const char* name;
    QList<FakeInterface> interfaces;
    std::vector<os::Ipv4InterfaceAddress> addresses;
    const char* chosen;
};

void PrintTo(const AddressTreeCase& c, std::ostream* out)
{
    *out << c.name;
}

class AddressTreeTest : public testing::TestWithParam<AddressTreeCase> {};

// LocalAddressCandidates passes on only addresses whose interface has device/ in the fake tree, if
// any such address exists; otherwise the whole list goes on, and ChooseLocalAddress picks from it
// as before.
TEST_P(AddressTreeTest, AddressesOfDeviceBackedInterfacesWhenThereAreAny)
{
    const AddressTreeCase& c = GetParam();
    const FakeSysfs sysfs(c.interfaces);
    ASSERT_TRUE(sysfs.Ready());
    QString address = QStringLiteral("unchanged");
    EXPECT_TRUE(ChooseLocalAddress(LocalAddressCandidates(c.addresses, sysfs.Root()), QStringLiteral("host"), address));
    EXPECT_EQ(address, QString::fromLatin1(c.chosen));
}

// A bridge's 192.168 address is dropped when a card has an address; among cards the marker still
// wins; an alias such as "eth0:1" counts for eth0. If the device-backed card has no address, or no
// interface is device-backed, the whole list is used, so "lo2", absent from the tree, wins as the
// last.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressTreeTest,
    testing::Values(
        AddressTreeCase{"bridge_192_168_passed_over",
                        {kEth0, kVirbr0},
                        {{"virbr0", "192.168.122.1"}, {"eth0", "10.1.2.3"}},
                        "10.1.2.3"},
        AddressTreeCase{"preference_among_cards",
                        {kEth0, kWlan0, kVirbr0},
                        {{"eth0", "10.1.2.3"}, {"virbr0", "192.168.122.1"}, {"wlan0", "192.168.0.7"}},
                        "192.168.0.7"},
        AddressTreeCase{"last_of_the_cards",
                        {kEth0, kWlan0, kVeth},
                        {{"eth0", "10.1.2.3"}, {"wlan0", "172.16.0.9"}, {"veth1a2b", "10.99.0.1"}},
                        "172.16.0.9"},
        // an alias label names its interface before the colon
        AddressTreeCase{"alias_label", {kEth0, kVirbr0}, {{"virbr0", "192.168.122.1"}, {"eth0:1", "10.1.2.4"}}, "10.1.2.4"},
        // a card without an address leaves the whole list
        AddressTreeCase{"card_without_address",
                        {kEth0, kVirbr0, kVeth},
                        {{"virbr0", "192.168.122.1"}, {"veth1a2b", "10.99.0.1"}},
                        "192.168.122.1"},
        AddressTreeCase{"none_physical", {kVeth}, {{"veth1a2b", "10.99.0.1"}, {"lo2", "10.0.0.2"}}, "10.0.0.2"}),
    [](const testing::TestParamInfo<AddressTreeCase>& info) { return std::string(info.param.name); });

// ---- The volume serial from the file system's UUID

struct UuidCase {
    const char* uuid;
    std::optional<std::uint32_t> id;
};

void PrintTo(const UuidCase& c, std::ostream* out)
{
    *out << c.uuid;
}

class Ext4FileSystemIdTest : public testing::TestWithParam<UuidCase> {};

// 32 hex digits are accepted with or without dashes and in either case; anything else gives
// nullopt. For "00112233-4455-6677-8899-aabbccddeeff", each of bytes 0 to 3 XORed with the byte
// eight places later gives 0x88, matching the expected 0x88888888. In the all-ff row, bytes 0 to 3
// and 8 to 11 are all 0xff and cancel to 0.
TEST_P(Ext4FileSystemIdTest, FoldsTheUuidAsExt4Does)
{
    EXPECT_EQ(os::Ext4FileSystemId(GetParam().uuid), GetParam().id);
}

// The ids are what statfs reported for ext4 images made with these UUIDs and mounted here.
INSTANTIATE_TEST_SUITE_P(Table, Ext4FileSystemIdTest,
                         testing::Values(UuidCase{"577ab405-3560-480e-8d83-23f4a61ffe68", 0xF197F9DAu},
                                         UuidCase{"00112233-4455-6677-8899-aabbccddeeff", 0x88888888u},
                                         UuidCase{"ffffffff-0000-0000-ffff-ffff00000000", 0u},
                                         UuidCase{"00112233-4455-6677-8899-AABBCCDDEEFF", 0x88888888u},
                                         UuidCase{"00112233445566778899aabbccddeeff", 0x88888888u},
                                         // not a 16-byte UUID: FAT's volume id, short, long, not hex
                                         UuidCase{"1A2B-3C4D", std::nullopt},
                                         UuidCase{"00112233-4455-6677-8899-aabbccddeef", std::nullopt},
                                         UuidCase{"00112233-4455-6677-8899-aabbccddeeff0", std::nullopt},
                                         UuidCase{"00112233-4455-6677-8899-aabbccddeefg", std::nullopt},
                                         UuidCase{"", std::nullopt}));

struct SerialCase {
    const char* name;
    std::uint32_t idLow;
    std::uint32_t idHigh;
    std::uint64_t device;
    std::optional<std::string> uuid;
    std::uint32_t serial;
};

void PrintTo(const SerialCase& c, std::ostream* out)
{
    *out << c.name;
}

class SerialOfFileSystemTest : public testing::TestWithParam<SerialCase> {};

// The reported id is replaced by the folded UUID only when it equals the device number, with a
// zero high half in every such row. An ext4 or Btrfs id that differs from the device number stays,
// and when the UUID is absent or not 16 bytes, the device number is returned.
TEST_P(SerialOfFileSystemTest, UuidReplacesOnlyADeviceNumber)
{
    const SerialCase& c = GetParam();
    EXPECT_EQ(os::SerialOfFileSystem(c.idLow, c.idHigh, c.device, c.uuid), c.serial);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialOfFileSystemTest,
    testing::Values(
        // ext4: the id is the folded UUID already and stays
        SerialCase{"ext4", 0xF197F9DAu, 0x66B67F93u, 0x700, "577ab405-3560-480e-8d83-23f4a61ffe68", 0xF197F9DAu},
        // Btrfs folds its UUID its own way: kept as well
        SerialCase{"btrfs", 0x12345678u, 0x9ABCDEF0u, 0x2F, "00112233-4455-6677-8899-aabbccddeeff", 0x12345678u},
        // XFS on 259:2 (nvme0n1p2) reports the device number
        SerialCase{"xfs", 0x10302u, 0, 0x10302, "00112233-4455-6677-8899-aabbccddeeff", 0x88888888u},
        SerialCase{"xfs_large_minor", 0x0F400801u, 0, 0x0F400801, "577ab405-3560-480e-8d83-23f4a61ffe68", 0xF197F9DAu},
        // no readable UUID, or none of 16 bytes: the device number as before
        SerialCase{"xfs_uuid_unreadable", 0x10302u, 0, 0x10302, std::nullopt, 0x10302u},
        SerialCase{"vfat_volume_id", 0x801u, 0, 0x801, "1A2B-3C4D", 0x801u}),
    [](const testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });
