#include "vcl/program_start.h"

#include <QtGlobal>

#include <functional>

namespace {

const char* const kChromiumFlags = "QTWEBENGINE_CHROMIUM_FLAGS";
const char* const kRemoteDebugging = "QTWEBENGINE_REMOTE_DEBUGGING";

// Chromium takes "-name" as well as "--name"; names are compared without letter case, as on
// Windows, so that no spelling slips through.
bool IsRemoteDebuggingSwitch(QByteArray argument)
{
    if (argument.startsWith("--"))
        argument.remove(0, 2);
    else if (argument.startsWith('-'))
        argument.remove(0, 1);
    else
        return false;
    return argument.toLower().startsWith("remote-debugging-");
}

} // namespace

ProgramArguments::ProgramArguments(const char* programName)
{
    FTexts.emplace_back(programName != nullptr ? programName : "");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        FTexts.emplace_back("-platform");
        FTexts.emplace_back("xcb");
    }
    for (QByteArray& text : FTexts)
        FValues.push_back(text.data());
    FValues.push_back(nullptr);
    FCount = static_cast<int>(FTexts.size());
}

namespace {
// Each argument is a stretch of the text outside quotes up to a blank; quotes are dropped from
// its value but kept in the text. take gets the value and the stretch [begin, end).
void ForEachFlagArgument(const QByteArray& flags, const std::function<void(const QByteArray&, qsizetype, qsizetype)>& take)
{
    qsizetype at = 0;
    while (at < flags.size()) {
        if (flags[at] == ' ') {
            ++at;
            continue;
        }
        const qsizetype begin = at;
        QByteArray value;
        bool quoted = false;
        for (; at < flags.size() && (quoted || flags[at] != ' '); ++at) {
            if (flags[at] == '"')
                quoted = !quoted;
            else
                value += flags[at];
        }
        take(value, begin, at);
    }
}
} // namespace

QList<QByteArray> ChromiumFlagArguments(const QByteArray& flags)
{
    QList<QByteArray> arguments;
    ForEachFlagArgument(flags, [&](const QByteArray& value, qsizetype, qsizetype) { arguments.append(value); });
    return arguments;
}

QByteArray WithoutRemoteDebugging(const QByteArray& flags)
{
    QByteArray kept;
    ForEachFlagArgument(flags, [&](const QByteArray& value, qsizetype begin, qsizetype end) {
        if (IsRemoteDebuggingSwitch(value))
            return;
        if (!kept.isEmpty())
            kept += ' ';
        kept += flags.mid(begin, end - begin);
    });
    return kept;
}

void RemoveRemoteDebugging()
{
    qunsetenv(kRemoteDebugging);
    if (!qEnvironmentVariableIsSet(kChromiumFlags))
        return;
    const QByteArray flags = qgetenv(kChromiumFlags);
    const QByteArray kept = WithoutRemoteDebugging(flags);
    if (kept != flags)
        qputenv(kChromiumFlags, kept);
}
