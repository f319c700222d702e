// The service-host addresses built from the setting: a bare host keeps http, https:// makes every
// address HTTPS, and only the site's own scheme, host and port steer the client.

#include "services.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

// One row. name also names the test, setting goes to SetServiceHost, and base and server are the
// expected URLs.
struct SettingCase {
    const char* name;
    QString setting;
    QString base;
    QString server;
    QStringList site;     // addresses on the service site
    QStringList notSite;  // the same paths elsewhere
};

void PrintTo(const SettingCase& c, std::ostream* os)
{
    *os << c.name;
}

// FKept is initialised when gtest constructs the fixture, before SetUp replaces the host, so
// TearDown can restore the process-wide setting for later tests.
class ServiceAddresses : public testing::TestWithParam<SettingCase> {
protected:
    void SetUp() override { SetServiceHost(GetParam().setting); }
    void TearDown() override { SetServiceHost(FKept); }
    QString FKept = ServiceHost();
};

TEST_P(ServiceAddresses, FollowTheSetting)
{
    const SettingCase& c = GetParam();
    EXPECT_EQ(ServiceBaseUrl(), c.base);
    EXPECT_EQ(DefaultServerUrl(), c.server);
    for (const QString& url : c.site)
        EXPECT_TRUE(IsServiceSiteAddress(url)) << url.toStdString();
    for (const QString& url : c.notSite)
        EXPECT_FALSE(IsServiceSiteAddress(url)) << url.toStdString();
}

// A site address matches only the setting's scheme, host and port: https with no port matches an
// explicit :443, but :8443, plain http or another host do not, and the path after the host does
// not matter. The base URL is the server URL plus a fixed path segment and a trailing slash.
INSTANTIATE_TEST_SUITE_P(
    Settings, ServiceAddresses,
    testing::Values(
        SettingCase{"BareHostKeepsHttp", "updates.example:8080", "http://updates.example:8080/brevmontvip/", "http://updates.example:8080",
                    {"http://updates.example:8080/brevmontvip/updatecomplete.asp"},
                    {"https://updates.example:8080/brevmontvip/updatecomplete.asp", "http://updates.example/brevmontvip/updatecomplete.asp"}},
        SettingCase{"Https", "https://updates.example", "https://updates.example/brevmontvip/", "https://updates.example",
                    {"https://updates.example/brevmontvip/chkvipclient.asp?appversion=2", "https://updates.example:443/x/updatecomplete.asp"},
                    {"http://updates.example/brevmontvip/chkvipclient.asp?appversion=2", "https://updates.example:8443/updatecomplete.asp",
                     "https://other.example/updatecomplete.asp"}},
        SettingCase{"HttpsWithPort", "https://updates.example:8443", "https://updates.example:8443/brevmontvip/",
                    "https://updates.example:8443", {"https://updates.example:8443/brevmontvip/updatecomplete.asp"},
                    {"https://updates.example/brevmontvip/updatecomplete.asp", "http://updates.example:8443/brevmontvip/updatecomplete.asp"}},
        SettingCase{"HttpSpelledOut", "http://127.0.0.1:8765", "http://127.0.0.1:8765/brevmontvip/", "http://127.0.0.1:8765",
                    {"http://127.0.0.1:8765/brevmontvip/updatecomplete.asp"}, {"https://127.0.0.1:8765/brevmontvip/updatecomplete.asp"}}),
    [](const testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.name); });

} // namespace
