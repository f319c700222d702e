#include "network_proxy.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QUrl>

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
} // namespace

os::HttpProxy ProxyFor(const QString& url)
{
    const QUrl address(url);
    if (!address.isValid() || IsLoopbackHost(address.host()))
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
