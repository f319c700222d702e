#include "network_proxy.h"

#include "vcl/program_start.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMap>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <optional>
#include <vector>

// The browser's own reading of the configuration (Chromium's proxy configuration service for
// Linux, its bypass rules and its desktop detection), step by step, so that the downloads follow
// it where it differs from other programs'.

namespace {

// A variable as the browser reads it: the name as written, else the same name in the other case
// (HTTP_PROXY for http_proxy, kdehome for KDEHOME). Set and empty counts as set.
std::optional<QString> Variable(const QByteArray& name)
{
    if (qEnvironmentVariableIsSet(name.constData()))
        return qEnvironmentVariable(name.constData());
    const char first = name.isEmpty() ? 0 : name[0];
    const QByteArray other = first >= 'a' && first <= 'z' ? name.toUpper() : first >= 'A' && first <= 'Z' ? name.toLower() : QByteArray();
    if (!other.isEmpty() && qEnvironmentVariableIsSet(other.constData()))
        return qEnvironmentVariable(other.constData());
    return std::nullopt;
}

bool AllDigits(const QString& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

struct ProxyServer {
    QString scheme;  // "http", "https", "socks4", "socks5" or "direct"; empty: none
    QString host;    // as in an address: an IPv6 one in brackets
    int port = 0;
    QString user;  // the downloads give the credentials of the configuration; the browser asks
    QString password;

    bool Valid() const { return !scheme.isEmpty(); }
};

// A proxy as a setting names it, read as the browser reads it: whatever scheme is written is
// dropped (a setting for SOCKS gives a SOCKS proxy, version 4 when written socks4://, every other
// an HTTP proxy), credentials are cut off, one trailing slash goes, the port defaults to the
// scheme's. Anything else after the host makes it no proxy at all.
ProxyServer ParseServer(QString value, const QString& settingScheme)
{
    ProxyServer server;
    QString scheme = settingScheme;
    if (scheme == QLatin1String("socks5") && value.startsWith(QLatin1String("socks4://"), Qt::CaseInsensitive))
        scheme = QStringLiteral("socks4");
    const qsizetype schemeEnd = value.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0)
        value = value.mid(schemeEnd + 3);
    const qsizetype at = value.indexOf(u'@');
    if (at >= 0) {
        const QString credentials = value.left(at);
        server.user = QUrl::fromPercentEncoding(credentials.section(u':', 0, 0).toUtf8());
        server.password = QUrl::fromPercentEncoding(credentials.section(u':', 1).toUtf8());
        value = value.mid(at + 1);
    }
    if (value.endsWith(u'/'))
        value.chop(1);
    const QUrl parsed(QStringLiteral("http://") + value, QUrl::StrictMode);
    if (value.isEmpty() || !parsed.isValid() || parsed.host().isEmpty() || !parsed.path().isEmpty() || parsed.hasQuery()
        || parsed.hasFragment() || !parsed.userInfo().isEmpty())
        return {};
    server.scheme = scheme;
    server.host = parsed.host(QUrl::FullyEncoded);
    if (server.host.contains(u':'))
        server.host = u'[' + server.host + u']';
    server.port = parsed.port(scheme == QLatin1String("http") ? 80 : 1080);
    return server;
}

// The address as the browser's rules see it.
struct Destination {
    QString scheme;
    QString host;  // lower case; an IPv6 address in brackets
    QHostAddress address;  // null for a name
    int port = 0;
};

Destination DestinationOf(const QUrl& url)
{
    Destination d;
    d.scheme = url.scheme().toLower();
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    d.address = QHostAddress(host);
    d.host = d.address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + host + u']' : host;
    d.port = url.port(d.scheme == QLatin1String("https") ? 443 : 80);
    return d;
}

// Hosts that no proxy ever serves: localhost and the names below it, loopback (IPv4, IPv6 and
// IPv4 mapped into IPv6) and link-local addresses.
bool IsImplicitlyDirect(const Destination& d)
{
    if (d.host == QLatin1String("localhost") || d.host == QLatin1String("localhost.") || d.host.endsWith(QLatin1String(".localhost"))
        || d.host.endsWith(QLatin1String(".localhost.")))
        return true;
    if (d.address.isNull())
        return false;
    bool mapped = false;
    const quint32 v4 = d.address.toIPv4Address(&mapped);
    if (mapped && (v4 >> 24) == 127)
        return true;
    return d.address.isLoopback() || d.address.isInSubnet(QHostAddress(QStringLiteral("169.254.0.0")), 16)
        || d.address.isInSubnet(QHostAddress(QStringLiteral("fe80::")), 10);
}

// base::MatchPattern: '*' any run of characters, '?' one.
bool MatchesPattern(const QString& text, const QString& pattern)
{
    QString expression;
    for (const QChar c : pattern)
        expression += c == u'*' ? QStringLiteral(".*") : c == u'?' ? QStringLiteral(".") : QRegularExpression::escape(QString(c));
    return QRegularExpression(QRegularExpression::anchoredPattern(expression)).match(text).hasMatch();
}

enum class Verdict { None, Bypass, Proxy };

// One entry of a bypass list.
struct BypassRule {
    enum Kind { Pattern, Address, Network, SimpleNames, NotImplicit } kind = Pattern;
    QString scheme;   // only addresses of this scheme; empty: any
    QString pattern;  // Pattern: lower case, '*' and '?' wildcards
    int port = -1;    // Pattern, Address: only this port; -1 any
    QHostAddress address;
    int prefix = 0;

    Verdict Evaluate(const Destination& d) const
    {
        if (kind == SimpleNames)
            return !d.host.contains(u'.') && d.address.isNull() ? Verdict::Bypass : Verdict::None;
        if (kind == NotImplicit)
            return IsImplicitlyDirect(d) ? Verdict::Proxy : Verdict::None;
        if ((port >= 0 && d.port != port) || (!scheme.isEmpty() && d.scheme != scheme))
            return Verdict::None;
        switch (kind) {
        case Pattern:
            return MatchesPattern(d.host, pattern) ? Verdict::Bypass : Verdict::None;
        case Address:
            return !d.address.isNull() && d.address.isEqual(address, QHostAddress::StrictConversion) ? Verdict::Bypass : Verdict::None;
        default:
            return !d.address.isNull() && d.address.isInSubnet(address, prefix) ? Verdict::Bypass : Verdict::None;
        }
    }
};

// host[:port] or [IPv6][:port]; false when it is neither.
bool SplitHostAndPort(const QString& text, QString* host, int* port)
{
    *port = -1;
    QString portText;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return false;
        *host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(u':'))
            return false;
        portText = rest.mid(1);
        if (rest.isEmpty())
            return true;
    } else if (text.count(u':') == 1) {
        *host = text.section(u':', 0, 0);
        portText = text.section(u':', 1);
    } else if (!text.contains(u':')) {
        *host = text;
        return true;
    } else {
        return false;
    }
    if (!AllDigits(portText) || portText.toInt() > 0xFFFF)
        return false;
    *port = portText.toInt();
    return true;
}

// One entry as the browser parses it: "<local>", "<-loopback>", [scheme://] then a network in
// CIDR form, an address with an optional port, or a name pattern with an optional port (".x"
// standing for "*.x"). With suffix, a name pattern also covers every name ending in it ("x" as
// "*x"), as the environment's and KDE's lists are read.
std::optional<BypassRule> ParseBypassRule(QString raw, bool suffix)
{
    raw = raw.trimmed();
    BypassRule rule;
    if (raw.compare(QLatin1String("<local>"), Qt::CaseInsensitive) == 0) {
        rule.kind = BypassRule::SimpleNames;
        return rule;
    }
    if (raw.compare(QLatin1String("<-loopback>"), Qt::CaseInsensitive) == 0) {
        rule.kind = BypassRule::NotImplicit;
        return rule;
    }
    const qsizetype schemeEnd = raw.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0) {
        rule.scheme = raw.left(schemeEnd).toLower();
        raw = raw.mid(schemeEnd + 3);
        if (rule.scheme.isEmpty())
            return std::nullopt;
    }
    if (raw.isEmpty())
        return std::nullopt;
    if (raw.contains(u'/')) {
        const auto network = QHostAddress::parseSubnet(raw);
        if (network.second < 0)
            return std::nullopt;
        rule.kind = BypassRule::Network;
        rule.address = network.first;
        rule.prefix = network.second;
        return rule;
    }
    QString host;
    int port = -1;
    if (SplitHostAndPort(raw, &host, &port) && !QHostAddress(host).isNull()) {
        rule.kind = BypassRule::Address;
        rule.address = QHostAddress(host);
        rule.port = port == 0 ? -1 : port;
        return rule;
    }
    const qsizetype colon = raw.lastIndexOf(u':');
    if (colon >= 0) {
        const QString portText = raw.mid(colon + 1);
        if (!AllDigits(portText) || portText.toInt() > 0xFFFF)
            return std::nullopt;
        rule.port = portText.toInt();
        raw = raw.left(colon);
    }
    rule.kind = BypassRule::Pattern;
    rule.pattern = (raw.startsWith(u'.') ? u'*' + raw : raw).toLower();
    if (suffix && !rule.pattern.startsWith(u'*'))
        rule.pattern.prepend(u'*');
    return rule;
}

// A configuration the browser may hold: no proxy, fixed proxies with a bypass list, or an
// automatic one (a PAC file, automatic detection) that the downloads cannot evaluate.
struct ProxyConfig {
    QString automatic;  // the automatic setting, named for the download's record; empty: none
    enum Kind { None, OneForAll, PerScheme } kind = None;
    ProxyServer all, http, https, fallback;
    std::vector<BypassRule> bypass;
    bool reversed = false;  // the list names the hosts that use the proxy

    void AddBypass(const QString& entry, bool suffix)
    {
        if (auto rule = ParseBypassRule(entry, suffix))
            bypass.push_back(*rule);
    }

    bool Bypassed(const Destination& d) const
    {
        // Later entries win over earlier ones.
        for (auto rule = bypass.rbegin(); rule != bypass.rend(); ++rule)
            switch (rule->Evaluate(d)) {
            case Verdict::Bypass:
                return !reversed;
            case Verdict::Proxy:
                return reversed;
            case Verdict::None:
                break;
            }
        return IsImplicitlyDirect(d) || reversed;
    }

    ProxyServer For(const Destination& d) const
    {
        if (kind == None || Bypassed(d))
            return {};
        if (kind == OneForAll)
            return all;
        const ProxyServer& own = d.scheme == QLatin1String("http") ? http : d.scheme == QLatin1String("https") ? https : ProxyServer();
        return own.Valid() ? own : fallback;
    }
};

// The address without its credentials, for a record.
QString WithoutCredentials(const QString& url)
{
    return QUrl(url).toString(QUrl::RemoveUserInfo);
}

ProxyServer ServerFromVariable(const QByteArray& name, const QString& scheme = QStringLiteral("http"))
{
    const std::optional<QString> value = Variable(name);
    return value && !value->isEmpty() ? ParseServer(*value, scheme) : ProxyServer();
}

ProxyConfig ConfigFromEnvironment()
{
    ProxyConfig config;
    if (const std::optional<QString> automatic = Variable("auto_proxy")) {
        // A PAC address the browser cannot take is no configuration: it goes directly.
        const QUrl pac(*automatic, QUrl::StrictMode);
        if (automatic->isEmpty())
            config.automatic = QStringLiteral("auto_proxy set and empty (automatic detection)");
        else if (pac.isValid() && !pac.scheme().isEmpty())
            config.automatic = QStringLiteral("auto_proxy=%1 (a PAC file)").arg(WithoutCredentials(*automatic));
        return config;
    }
    if ((config.all = ServerFromVariable("all_proxy")).Valid()) {
        config.kind = ProxyConfig::OneForAll;
    } else {
        config.http = ServerFromVariable("http_proxy");
        config.https = ServerFromVariable("https_proxy");
        if (config.http.Valid() || config.https.Valid() || ServerFromVariable("ftp_proxy").Valid())
            config.kind = ProxyConfig::PerScheme;
    }
    if (config.kind == ProxyConfig::None) {
        const std::optional<QString> version = Variable("SOCKS_VERSION");
        config.all = ServerFromVariable("SOCKS_SERVER", version == QLatin1String("4") ? QStringLiteral("socks4") : QStringLiteral("socks5"));
        if (config.all.Valid())
            config.kind = ProxyConfig::OneForAll;
    }
    for (const QString& entry : Variable("no_proxy").value_or(QString()).split(QRegularExpression(QStringLiteral("[,;]")), Qt::SkipEmptyParts))
        config.AddBypass(entry, true);
    return config;
}

enum class Desktop { Kde3, Kde4, Kde5, Other };

// The desktop as the browser tells it from the session's variables. Only KDE's matters here: on
// every other desktop the browser reads the environment.
Desktop CurrentDesktop()
{
    const bool kdeSession = Variable("KDE_SESSION_VERSION").has_value();
    if (const std::optional<QString> current = Variable("XDG_CURRENT_DESKTOP")) {
        for (const QString& name : current->split(u':', Qt::SkipEmptyParts)) {
            const QString value = name.trimmed();
            if (value == QLatin1String("KDE"))
                return Variable("KDE_SESSION_VERSION") == QLatin1String("5") ? Desktop::Kde5 : Desktop::Kde4;
            for (const char* other : {"Unity", "GNOME", "X-Cinnamon", "Pantheon", "XFCE", "UKUI"})
                if (value == QLatin1String(other))
                    return Desktop::Other;
        }
    }
    if (const std::optional<QString> session = Variable("DESKTOP_SESSION")) {
        if (*session == QLatin1String("kde4") || *session == QLatin1String("kde-plasma"))
            return Desktop::Kde4;
        if (*session == QLatin1String("kde"))
            return kdeSession ? Desktop::Kde4 : Desktop::Kde3;
        if (*session == QLatin1String("gnome") || *session == QLatin1String("mate") || session->contains(QLatin1String("xfce"))
            || *session == QLatin1String("xubuntu") || *session == QLatin1String("ukui"))
            return Desktop::Other;
    }
    if (Variable("GNOME_DESKTOP_SESSION_ID"))
        return Desktop::Other;
    if (Variable("KDE_FULL_SESSION"))
        return kdeSession ? Desktop::Kde4 : Desktop::Kde3;
    return Desktop::Other;
}

// The folder of kioslaverc for that KDE: $KDEHOME/share/config, else ~/.config for KDE 5,
// ~/.kde/share/config for KDE 3 and for KDE 4 the newer of ~/.kde4/share/config and that.
QString KdeConfigFolder(Desktop desktop)
{
    const QString kdeHome = Variable("KDEHOME").value_or(QString());
    if (!kdeHome.isEmpty())
        return kdeHome + QStringLiteral("/share/config");
    const std::optional<QString> home = Variable("HOME");
    if (!home)
        return {};
    if (desktop == Desktop::Kde5)
        return *home + QStringLiteral("/.config");
    const QString kde3 = *home + QStringLiteral("/.kde/share/config");
    const QString kde4 = *home + QStringLiteral("/.kde4/share/config");
    if (desktop == Desktop::Kde4 && QFileInfo(*home + QStringLiteral("/.kde4")).isDir() && QFileInfo::exists(kde4)
        && (!QFileInfo::exists(kde3) || QFileInfo(kde4).lastModified() >= QFileInfo(kde3).lastModified()))
        return kde4;
    return kde3;
}

// KDE's proxy settings, read as the browser reads kioslaverc: the [Proxy Settings] group's
// ProxyType (0 none, 1 manual, 2 a PAC file, 3 automatic detection, 4 the proxies named by
// environment variables), httpProxy, httpsProxy, socksProxy ("host port" or "host:port"),
// NoProxyFor and ReversedException. No configuration (no file, no ProxyType, no usable proxy
// for a manual one) leaves the environment to decide.
std::optional<ProxyConfig> ConfigFromKioslaverc(Desktop desktop)
{
    const QString folder = KdeConfigFolder(desktop);
    QFile file(folder + QStringLiteral("/kioslaverc"));
    if (folder.isEmpty() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QMap<QString, QString> values;
    bool inGroup = false;
    for (const QByteArray& bytes : file.readAll().split('\n')) {
        QString line = QString::fromUtf8(bytes);
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.startsWith(u'[')) {
            inGroup = line.startsWith(QLatin1String("[Proxy Settings]"));
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inGroup || equals < 0)
            continue;
        QString key = line.left(equals).trimmed();
        if (key.endsWith(u']')) {  // a localised key, "name[language]"
            const qsizetype open = key.lastIndexOf(u'[');
            if (open < 0)
                continue;
            key = key.left(open).trimmed();
        }
        if (!key.isEmpty())
            values[key] = line.mid(equals + 1).trimmed();
    }
    if (!values.contains(QStringLiteral("ProxyType")))
        return std::nullopt;
    const QString type = values.value(QStringLiteral("ProxyType"));
    const int mode = AllDigits(type) ? type.toInt() : 0;
    const auto hostList = [](const QString& text) { return text.split(QRegularExpression(QStringLiteral("[, ]")), Qt::SkipEmptyParts); };
    ProxyConfig config;
    if (mode == 2 || mode == 3) {
        QString script = mode == 2 ? values.value(QStringLiteral("Proxy Config Script")) : QString();
        if (script.isEmpty()) {
            config.automatic = QStringLiteral("kioslaverc ProxyType=%1 (automatic detection)").arg(mode);
            return config;
        }
        if (script.startsWith(u'/'))
            script.prepend(QStringLiteral("file://"));
        const QUrl pac(script, QUrl::StrictMode);
        if (!pac.isValid() || pac.scheme().isEmpty())
            return std::nullopt;
        config.automatic = QStringLiteral("kioslaverc ProxyType=2 Proxy Config Script=%1 (a PAC file)").arg(WithoutCredentials(script));
        return config;
    }
    if (mode != 1 && mode != 4)
        return config;
    // A proxy entry: "host port" is "host:port"; empty or "//:" names none. With ProxyType 4 the
    // entries of http, https and the exceptions name environment variables (SOCKS's stays as written).
    const auto entry = [&](const QString& key, bool indirect) -> QString {
        QString value = values.value(key);
        if (value.isEmpty() || value.startsWith(QLatin1String("//:")))
            return {};
        if (indirect)
            return Variable(value.toUtf8()).value_or(QString());
        const qsizetype space = value.indexOf(u' ');
        if (space >= 0)
            value[space] = u':';
        return value;
    };
    const bool indirect = mode == 4;
    const ProxyServer http = ParseServer(entry(QStringLiteral("httpProxy"), indirect), QStringLiteral("http"));
    const ProxyServer https = ParseServer(entry(QStringLiteral("httpsProxy"), indirect), QStringLiteral("http"));
    const ProxyServer ftp = ParseServer(entry(QStringLiteral("ftpProxy"), indirect), QStringLiteral("http"));
    const ProxyServer socks = ParseServer(entry(QStringLiteral("socksProxy"), false), QStringLiteral("socks5"));
    const int named = http.Valid() + https.Valid() + ftp.Valid() + socks.Valid();
    if (named == 0)
        return std::nullopt;
    if (socks.Valid() && named == 1) {
        config.kind = ProxyConfig::OneForAll;
        config.all = socks;
    } else {
        config.kind = ProxyConfig::PerScheme;
        config.http = http;
        config.https = https;
        config.fallback = socks;
    }
    QString exceptions = values.value(QStringLiteral("NoProxyFor"));
    if (indirect) {
        const QStringList names = hostList(exceptions);
        exceptions = names.isEmpty() ? QString() : Variable(names.first().toUtf8()).value_or(QString());
    }
    for (const QString& rule : hostList(exceptions))
        config.AddBypass(rule, true);
    const QString reversed = values.value(QStringLiteral("ReversedException"));
    config.reversed = reversed == QLatin1String("true") || (AllDigits(reversed) && reversed.toInt() != 0);
    return config;
}

// A proxy of the browser's --proxy-server switch: [scheme://]host[:port], the scheme http
// (the default, unless given), https, socks4, socks5 (also "socks") or direct.
ProxyServer ParseSwitchServer(QString uri, const QString& defaultScheme)
{
    uri = uri.trimmed();
    QString scheme = defaultScheme;
    const qsizetype schemeEnd = uri.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0) {
        scheme = uri.left(schemeEnd).toLower();
        if (scheme == QLatin1String("socks"))
            scheme = QStringLiteral("socks5");
        if (scheme == QLatin1String("direct")) {
            ProxyServer direct;
            direct.scheme = scheme;
            return direct;
        }
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("socks4")
            && scheme != QLatin1String("socks5"))
            return {};
        uri = uri.mid(schemeEnd + 3);
    }
    const QUrl parsed(QStringLiteral("http://") + uri, QUrl::StrictMode);
    if (uri.isEmpty() || !parsed.isValid() || parsed.host().isEmpty() || !parsed.path().isEmpty() || parsed.hasQuery()
        || parsed.hasFragment() || !parsed.userInfo().isEmpty())
        return {};
    ProxyServer server;
    server.scheme = scheme;
    server.host = parsed.host(QUrl::FullyEncoded);
    if (server.host.contains(u':'))
        server.host = u'[' + server.host + u']';
    server.port = parsed.port(scheme == QLatin1String("http") ? 80 : scheme == QLatin1String("https") ? 443 : 1080);
    return server;
}

// The first usable proxy of a list ("a:3128,b:3128"); the browser turns to the next ones only
// when that one fails, which a download does not.
ProxyServer FirstOfList(const QString& list, const QString& defaultScheme)
{
    for (const QString& uri : list.split(u',', Qt::SkipEmptyParts))
        if (const ProxyServer server = ParseSwitchServer(uri, defaultScheme); server.Valid())
            return server;
    return {};
}

// The browser's own switches in QTWEBENGINE_CHROMIUM_FLAGS, which win over the desktop's
// configuration: --no-proxy-server, else --proxy-pac-url, else --proxy-auto-detect, else
// --proxy-server ("proxy" for all, or "http=...;https=...;socks=..." per scheme) with
// --proxy-bypass-list. None of them: nullopt.
std::optional<ProxyConfig> ConfigFromBrowserSwitches()
{
    QMap<QString, QString> switches;  // the last of a name wins
    for (const QByteArray& argument : ChromiumFlagArguments(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"))) {
        if (argument == "--")
            break;
        QString text = QString::fromLocal8Bit(argument);
        if (!text.startsWith(u'-'))
            continue;
        text.remove(0, text.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = text.indexOf(u'=');
        switches[equals < 0 ? text : text.left(equals)] = equals < 0 ? QString() : text.mid(equals + 1);
    }
    ProxyConfig config;
    if (switches.contains(QStringLiteral("no-proxy-server")))
        return config;
    if (switches.contains(QStringLiteral("proxy-pac-url"))) {
        config.automatic = QStringLiteral("--proxy-pac-url=%1 of QTWEBENGINE_CHROMIUM_FLAGS (a PAC file)")
                               .arg(WithoutCredentials(switches.value(QStringLiteral("proxy-pac-url"))));
        return config;
    }
    if (switches.contains(QStringLiteral("proxy-auto-detect"))) {
        config.automatic = QStringLiteral("--proxy-auto-detect of QTWEBENGINE_CHROMIUM_FLAGS (automatic detection)");
        return config;
    }
    if (!switches.contains(QStringLiteral("proxy-server")))
        return std::nullopt;
    for (const QString& part : switches.value(QStringLiteral("proxy-server")).split(u';', Qt::SkipEmptyParts)) {
        const qsizetype equals = part.indexOf(u'=');
        if (equals < 0) {
            if (config.kind == ProxyConfig::PerScheme)
                continue;
            config.kind = ProxyConfig::OneForAll;
            config.all = FirstOfList(part, QStringLiteral("http"));
            break;
        }
        config.kind = ProxyConfig::PerScheme;
        const QString scheme = part.left(equals).trimmed();
        const QString list = part.mid(equals + 1);
        if (scheme == QLatin1String("http"))
            config.http = FirstOfList(list, QStringLiteral("http"));
        else if (scheme == QLatin1String("https"))
            config.https = FirstOfList(list, QStringLiteral("http"));
        else if (scheme == QLatin1String("socks"))
            config.fallback = FirstOfList(list, QStringLiteral("socks4"));
    }
    for (const QString& entry : switches.value(QStringLiteral("proxy-bypass-list")).split(QRegularExpression(QStringLiteral("[,;]")), Qt::SkipEmptyParts))
        config.AddBypass(entry, false);
    return config;
}

ProxyConfig BrowserProxyConfig()
{
    if (std::optional<ProxyConfig> switches = ConfigFromBrowserSwitches())
        return *switches;
    const Desktop desktop = CurrentDesktop();
    if (desktop != Desktop::Other)
        if (std::optional<ProxyConfig> kde = ConfigFromKioslaverc(desktop))
            return *kde;
    return ConfigFromEnvironment();
}
} // namespace

os::HttpProxy ProxyFor(const QString& url)
{
    const QUrl address(url);
    const Destination destination = DestinationOf(address);
    const ProxyConfig config = BrowserProxyConfig();
    if (!config.automatic.isEmpty()) {
        if (IsImplicitlyDirect(destination))
            return {};
        os::HttpProxy refused;
        refused.refusal = QStringLiteral("the proxy configuration %1 cannot be followed by the downloads").arg(config.automatic);
        return refused;
    }
    const ProxyServer server = config.For(destination);
    if (!server.Valid() || server.scheme == QLatin1String("direct"))
        return {};
    const QString scheme = server.scheme == QLatin1String("socks5") ? QStringLiteral("socks5h") : server.scheme;
    return {QStringLiteral("%1://%2:%3").arg(scheme, server.host).arg(server.port), server.user, server.password, {}};
}
