#pragma once

#include <QByteArray>
#include <QString>

// Addresses of the maker's service site and website, and the key that update downloads must be
// signed with, from the build settings. Tests point the client at their own loopback server with
// SetServiceHost and at their own key pair with SetUpdatePublicKey.
// The setting is host[:port], served over http, or https://host[:port] (also http://host[:port]).
QString ServiceHost();        // host[:port], without the scheme
QString ServiceScheme();      // "https" when the setting begins with https://, else "http"
QString ServiceBaseUrl();     // ServiceScheme + "://" + ServiceHost + "/brevmontvip/"
QString DefaultServerUrl();   // ServiceScheme + "://" + ServiceHost
QString VendorSiteHost();
// True when url is on the service site: the scheme, host and port of ServiceBaseUrl.
bool IsServiceSiteAddress(const QString& url);
void SetServiceHost(const QString& host);  // a setting as above
QByteArray UpdatePublicKey();  // minisign's base64 public key line
void SetUpdatePublicKey(const QByteArray& key);
