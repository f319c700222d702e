#include "services.h"

#include "settings.h"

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
void SetServiceHost(const QString& host) { Host() = host; }
QByteArray UpdatePublicKey() { return Key(); }
void SetUpdatePublicKey(const QByteArray& key) { Key() = key; }
