#pragma once

#include "product/product.h"
#include "vcl/application.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

// For tests of routines that write log records: makes a fresh current directory holding a log
// directory, an application object with the program's title, and records every message box
// instead of showing it. Everything is restored when the scope ends.
class QuietLogScope {
public:
    QuietLogScope()
    {
        FApplication.Title = product::kApplicationTitle;
        TApplication::SetMessageBoxHook([this](const MessageBoxRequest& request) {
            FBoxes << request.text;
            return IDOK;
        });
        if (!FDir.isValid() || !QDir(FDir.path()).mkdir(QStringLiteral("log")))
            return;
        FOldDir = QDir::currentPath();
        FReady = QDir::setCurrent(FDir.path());
    }
    ~QuietLogScope()
    {
        TApplication::SetMessageBoxHook({});
        if (FReady)
            QDir::setCurrent(FOldDir);
    }
    QuietLogScope(const QuietLogScope&) = delete;
    QuietLogScope& operator=(const QuietLogScope&) = delete;

    bool Ready() const { return FReady; }
    const QStringList& Boxes() const { return FBoxes; }

    // Everything written to the log directory.
    QString LogText() const
    {
        QString text;
        const QDir log(FDir.filePath(QStringLiteral("log")));
        for (const QString& name : log.entryList(QDir::Files)) {
            QFile file(log.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
        return text;
    }

private:
    QTemporaryDir FDir;
    QString FOldDir;
    bool FReady = false;
    TApplication FApplication;
    QStringList FBoxes;
};
