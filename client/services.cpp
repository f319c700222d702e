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
} // namespace

QString ServiceHost() { return Host(); }
QString ServiceBaseUrl() { return QStringLiteral("http://") + Host() + QStringLiteral("/brevmontvip/"); }
QString DefaultServerUrl() { return QStringLiteral("http://") + Host(); }
QString VendorSiteHost() { return QStringLiteral(ZORVIK_VENDOR_SITE_HOST); }
bool IsServiceSiteAddress(const QString& url)
{
    const QUrl address(url);
    const QUrl site(ServiceBaseUrl());
    const auto port = [](const QUrl& u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    return address.isValid() && address.scheme() == site.scheme() && address.host() == site.host()
           && port(address) == port(site);
}
void SetServiceHost(const QString& host) { Host() = host; }
QByteArray UpdatePublicKey() { return Key(); }
void SetUpdatePublicKey(const QByteArray& key) { Key() = key; }
