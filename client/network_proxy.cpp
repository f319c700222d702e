#include "network_proxy.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QUrl>
#include <QtGlobal>

namespace {
// The browser's implicit exceptions: localhost, its subdomains and the loopback addresses.
bool IsLoopbackHost(const QString& host)
{
    const QString name = host.toLower();
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}
// no_proxy as the browser reads it from the environment: a name covers itself and every name
// below it ("example.com", ".example.com" and "*.example.com" alike), an address or a network in
// CIDR form covers its addresses, "*" covers every host; a port given with an entry is ignored.
// libproxy takes a bare name for that one host only, which would send the downloads of
// a.example.com to the proxy while the browser goes directly.
bool NoProxyCovers(const QString& host)
{
    const QString name = host.toLower();
    const QHostAddress address(name);
    const QString list = qEnvironmentVariable("no_proxy", qEnvironmentVariable("NO_PROXY"));
    for (QString entry : list.split(u',', Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == QLatin1String("*"))
            return true;
        if (entry.contains(u'/')) {
            const auto network = QHostAddress::parseSubnet(entry);
            if (!address.isNull() && network.second >= 0 && address.isInSubnet(network))
                return true;
            continue;
        }
        if (entry.startsWith(QLatin1String("[")))
            entry = entry.mid(1, entry.indexOf(u']') - 1);
        else if (entry.count(u':') == 1)
            entry = entry.section(u':', 0, 0);
        while (entry.startsWith(u'*') || entry.startsWith(u'.'))
            entry.remove(0, 1);
        if (entry.isEmpty())
            continue;
        if (!address.isNull() ? QHostAddress(entry) == address : (name == entry || name.endsWith(u'.' + entry)))
            return true;
    }
    return false;
}
} // namespace

os::HttpProxy ProxyFor(const QString& url)
{
    const QUrl address(url);
    if (!address.isValid() || IsLoopbackHost(address.host()) || NoProxyCovers(address.host()))
        return {};
    // The first entry the downloads can use decides; later ones are fall-backs the desktop offers
    // when the first fails, which a mandatory proxy must not get.
    for (const QNetworkProxy& proxy : QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(address))) {
        QUrl through;
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
        case QNetworkProxy::DefaultProxy:
            return {};
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::HttpCachingProxy:
            through.setScheme(QStringLiteral("http"));
            through.setPort(proxy.port() ? proxy.port() : 80);
            break;
        case QNetworkProxy::Socks5Proxy:
            through.setScheme(QStringLiteral("socks5h"));  // the proxy resolves the name, as the browser has it
            through.setPort(proxy.port() ? proxy.port() : 1080);
            break;
        default:
            continue;  // an FTP proxy carries no web transfers
        }
        through.setHost(proxy.hostName());
        if (through.host().isEmpty())
            continue;
        return {through.toString(), proxy.user(), proxy.password()};
    }
    return {};
}
