#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

// The class library's exception class: failures carry a message text.
class Exception : public std::exception {
public:
    explicit Exception(QString message) : FMessage(std::move(message)), FUtf8(FMessage.toUtf8()) {}
    const QString& Message() const { return FMessage; }
    const char* what() const noexcept override { return FUtf8.constData(); }

private:
    QString FMessage;
    QByteArray FUtf8;
};

// A text that is not a decimal integer, as the class library's StrToInt reports it.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

int StrToInt(const QString& text);
