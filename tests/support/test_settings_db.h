#pragma once

#include <QString>
#include <QStringList>

// Makes and inspects encrypted settings databases for tests, with SQLCipher directly.
namespace TestSettingsDb {
// Creates path keyed with key and runs the statements; false with a message on failure.
bool Create(const QString& path, const QByteArray& key, const QStringList& statements, QString* error = nullptr);
// The first column of the first row of a query, or a null string.
QString Value(const QString& path, const QByteArray& key, const QString& query);
// A libsodium password hash of a password, as the admin tool stores it.
QString Hash(const QByteArray& password);
}
