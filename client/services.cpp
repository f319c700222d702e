/*
 * Holds the service host setting and the update public key in function-local statics. They start
 * from build macros, and the setters overwrite them. ServiceHost and ServiceScheme split the
 * setting into a scheme and host[:port], and every address function builds on those two.
 */
#include "services.h"

#include "settings.h"

#include <QUrl>

namespace {
QString& Host()
{
    static QString host = QStringLiteral(ZORVIK_SERVICE_HOST);
    return host;
}

QByteArray& Key()
{
    static QByteArray key = QByteArrayLiteral(ZORVIK_UPDATE_PUBLIC_KEY);
    return key;
}

const QString kHttps = QStringLiteral("https://");
const QString kHttp = QStringLiteral("http://");
} // namespace

QString ServiceHost()
{
    const QString& setting = Host();
    if (setting.startsWith(kHttps, Qt::CaseInsensitive))
        return setting.mid(kHttps.size());
    if (setting.startsWith(kHttp, Qt::CaseInsensitive))
        return setting.mid(kHttp.size());
    return setting;
}
// A bare host keeps the scheme the client has always used.
QString ServiceScheme()
{
    return Host().startsWith(kHttps, Qt::CaseInsensitive) ? QStringLiteral("https") : QStringLiteral("http");
}
QString ServiceBaseUrl() { return DefaultServerUrl() + QStringLiteral("/brevmontvip/"); }
QString DefaultServerUrl() { return ServiceScheme() + QStringLiteral("://") + ServiceHost(); }
QString VendorSiteHost() { return QStringLiteral(ZORVIK_VENDOR_SITE_HOST); }
bool IsServiceSiteAddress(const QString& url)
{
    const QUrl address(url);
    const QUrl site(ServiceBaseUrl());
    const auto port = [](const QUrl& u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    // An address that cannot be parsed never counts as the service site.
    return address.isValid() && address.scheme() == site.scheme() && address.host() == site.host()
           && port(address) == port(site);
}
void SetServiceHost(const QString& host) { Host() = host; }
QByteArray UpdatePublicKey() { return Key(); }
void SetUpdatePublicKey(const QByteArray& key) { Key() = key; }
