#pragma once

#include <QByteArray>
#include <QString>

// Addresses of the maker's service site and website, and the key that update downloads must be
// signed with, from the build settings. Tests point the client at their own loopback server with
// SetServiceHost and at their own key pair with SetUpdatePublicKey.
QString ServiceHost();
QString ServiceBaseUrl();     // "http://" + ServiceHost + "/brevmontvip/"
QString DefaultServerUrl();   // "http://" + ServiceHost
QString VendorSiteHost();
// True when url is on the service site: the scheme, host and port of ServiceBaseUrl.
bool IsServiceSiteAddress(const QString& url);
void SetServiceHost(const QString& host);
QByteArray UpdatePublicKey();  // minisign's base64 public key line
void SetUpdatePublicKey(const QByteArray& key);
