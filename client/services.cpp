#include "services.h"

#include "settings.h"

namespace {
QString& Host()
{
    static QString host = QStringLiteral(ZORVIK_SERVICE_HOST);
    return host;
}
} // namespace

QString ServiceHost() { return Host(); }
QString ServiceBaseUrl() { return QStringLiteral("http://") + Host() + QStringLiteral("/brevmontvip/"); }
QString DefaultServerUrl() { return QStringLiteral("http://") + Host(); }
QString VendorSiteHost() { return QStringLiteral(ZORVIK_VENDOR_SITE_HOST); }
void SetServiceHost(const QString& host) { Host() = host; }
