#pragma once

#include <QString>

// Addresses of the maker's service site and website, from the build settings. Tests point the
// client at their own loopback server with SetServiceHost.
QString ServiceHost();
QString ServiceBaseUrl();     // "http://" + ServiceHost + "/brevmontvip/"
QString DefaultServerUrl();   // "http://" + ServiceHost
QString VendorSiteHost();
void SetServiceHost(const QString& host);
