#pragma once

// Scratch home folders for the desktop tests.

#include "desktop_entry_reader.h"

#include <QByteArray>
#include <QDir>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

// Points HOME and XDG_CONFIG_HOME at a scratch folder for one test and restores them after.
class ScratchHomeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString Home() const { return FRoot.path() + QStringLiteral("/home"); }
    QString Root() const { return FRoot.path(); }
    // Writes ~/.config/user-dirs.dirs (or into configDir) with the given lines.
    void WriteUserDirs(const QString& lines, const QString& configDir = QString());
    // Creates a folder under the scratch root (relative name) and returns its path.
    QString MakeDir(const QString& relative);
    static void WriteFile(const QString& fileName, const QByteArray& content);
    // Every file and folder under the scratch root with its content, hidden ones included.
    QMap<QString, QByteArray> Snapshot() const;

private:
    QTemporaryDir FRoot;
    std::optional<QByteArray> FSavedHome;
    std::optional<QByteArray> FSavedConfigHome;
};
