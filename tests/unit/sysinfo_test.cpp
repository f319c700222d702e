#include "f_commfun.h"
#include "product/product.h"
#include "quiet_log_scope.h"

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

TEST_P(SplitAtDelimiterTest, SplitsAtTheFirstOccurrence)
{
    const SplitCase& c = GetParam();
    QString text = QString::fromUtf8(c.text);
    QString head = QStringLiteral("old");
    EXPECT_EQ(SplitAtDelimiter(QString::fromUtf8(c.delimiter), text, head), c.split);
    EXPECT_EQ(head, QString::fromUtf8(c.head));
    EXPECT_EQ(text, QString::fromUtf8(c.rest));
}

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

struct VolumeCase {
    std::optional<quint32> serial;
    const char* text;
};

void PrintTo(const VolumeCase& c, std::ostream* out)
{
    *out << c.text;
}

class VolumeSerialTextTest : public testing::TestWithParam<VolumeCase> {};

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

class QuietLogTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(FLog.Ready()); }
    QuietLogScope FLog;
};

TEST_F(QuietLogTest, NoAddressLogsTheHostAndLeavesTheOutput)
{
    QString address = QStringLiteral("10.9.9.9");
    EXPECT_FALSE(ChooseLocalAddress({}, QStringLiteral("build-host"), address));
    EXPECT_EQ(address, QStringLiteral("10.9.9.9"));
    EXPECT_TRUE(FLog.Boxes().isEmpty());
    EXPECT_TRUE(FLog.LogText().endsWith(QStringLiteral(": Please check the set of TCP/IP! HOST:build-host\r\n"))) << FLog.LogText().toStdString();
    EXPECT_TRUE(FLog.LogText().contains(product::ApplicationTitle + QStringLiteral(": ")));
}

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
    bool answers;
    unsigned short linkType;
    std::array<unsigned char, 6> address;
};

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
    const AdapterStatusQuery status = [&](int lana) -> std::optional<AdapterStatus> {
        queried << lana;
        for (const FakeAdapter& a : c.adapters)
            if (a.lana == lana && a.answers)
                return AdapterStatus{a.linkType, a.address};
        return std::nullopt;
    };
    QString address = QStringLiteral("previous");
    const bool found = ChooseAdapter(c.lanas, status, address);
    EXPECT_EQ(queried, c.queried);
    EXPECT_EQ(address, QString::fromLatin1(c.chosen));
    EXPECT_EQ(found, !address.isEmpty());
}

constexpr unsigned short kEther = 1;        // ARPHRD_ETHER
constexpr unsigned short kIeee802 = 6;      // ARPHRD_IEEE802
constexpr unsigned short kTunnel = 768;     // ARPHRD_TUNNEL
const FakeAdapter kLana3{3, true, kEther, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
const FakeAdapter kLana0{0, true, kEther, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}};
const FakeAdapter kLana6{6, true, kEther, {0x66, 0x66, 0x66, 0x66, 0x66, 0x66}};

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

TEST(GetMachineIdRule, FallbackAdapterTextWhenNoEthernetAnswers)
{
    // The same rule that GetMachineId applies with the system's answers.
    QString adapter;
    ASSERT_FALSE(ChooseAdapter({1}, [](int) { return std::optional<AdapterStatus>(); }, adapter));
    EXPECT_EQ(adapter, QString());
    EXPECT_EQ(InterleaveMachineId(QStringLiteral("123456789"), QStringLiteral("00080267FC9B")),
              QStringLiteral("10203048506276879FCC99BB"));
}
