// What the programs hand their application object and what they clear before the browser
// engine starts.
#include "vcl/program_start.h"

#include <QList>
#include <gtest/gtest.h>

namespace {

// One row: a flags string as it would sit in the environment, and what must remain of it.
struct FlagsCase {
    const char* flags;
    const char* kept;
};

void PrintTo(const FlagsCase& c, std::ostream* out)
{
    *out << c.flags;
}

class WithoutRemoteDebuggingTest : public testing::TestWithParam<FlagsCase> {};

// The rows show that matching ignores letter case and the number of leading dashes and looks
// through quotes, and that the kept arguments are rejoined with single blanks: "--no-sandbox
// --remote-debugging-port=9222 --disable-gpu" leaves "--no-sandbox --disable-gpu". Only an
// argument that is itself a remote-debugging switch goes; the same text inside another switch's
// value, or without a leading dash, stays.
TEST_P(WithoutRemoteDebuggingTest, DropsEveryRemoteDebuggingSwitchAndKeepsTheRest)
{
    EXPECT_EQ(WithoutRemoteDebugging(GetParam().flags), QByteArray(GetParam().kept));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WithoutRemoteDebuggingTest,
    testing::Values(FlagsCase{"--remote-debugging-port=9222", ""},
                    FlagsCase{"--no-sandbox --remote-debugging-port=9222 --disable-gpu", "--no-sandbox --disable-gpu"},
                    FlagsCase{"--remote-debugging-pipe --enable-logging", "--enable-logging"},
                    FlagsCase{"-remote-debugging-port=9222 --remote-debugging-address=0.0.0.0", ""},
                    FlagsCase{"--REMOTE-DEBUGGING-PORT=9222 --single-process", "--single-process"},
                    // quotes group and are dropped by Qt WebEngine: the switch is still seen
                    FlagsCase{"\"--remote-debugging-port=9222\" --x", "--x"},
                    FlagsCase{"--remote-\"debugging\"-port=9222", ""},
                    // a quoted blank belongs to its argument, which stays as written
                    FlagsCase{"--user-agent=\"a --remote-debugging-port=1\" --remote-debugging-port=2",
                              "--user-agent=\"a --remote-debugging-port=1\""},
                    // other switches, values and non-switches stay
                    FlagsCase{"--js-flags=--remote-debugging-port=1 remote-debugging-port=1",
                              "--js-flags=--remote-debugging-port=1 remote-debugging-port=1"},
                    FlagsCase{"--disable-gpu", "--disable-gpu"}, FlagsCase{"", ""}));

// Sets or clears an environment variable for one test and restores it afterwards.
class EnvironmentScope {
public:
    // FWasSet is read separately because qgetenv returns an empty array both for an unset variable
    // and for one set to empty, and the destructor must restore whichever it was. A null value
    // unsets; an empty string sets the variable to empty. name is kept as a pointer, so it must
    // outlive the scope; the tests pass string literals.
    EnvironmentScope(const char* name, const char* value)
        : FName(name), FWasSet(qEnvironmentVariableIsSet(name)), FOld(qgetenv(name))
    {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~EnvironmentScope()
    {
        if (FWasSet)
            qputenv(FName, FOld);
        else
            qunsetenv(FName);
    }

private:
    const char* FName;
    bool FWasSet;
    QByteArray FOld;
};

// Copies the first Count() entries and also checks that the entry at Count() is null, as argv from
// main ends in a null pointer.
QList<QByteArray> ArgumentsOf(ProgramArguments& arguments)
{
    QList<QByteArray> list;
    for (int i = 0; i < arguments.Count(); ++i)
        list << arguments.Values()[i];
    EXPECT_EQ(arguments.Values()[arguments.Count()], nullptr);
    return list;
}

// The scopes set both variables first and restore the caller's values, in reverse order of
// creation, when the test ends. The variable is removed outright, while only the switch is
// stripped from the flags and the rest kept.
TEST(RemoveRemoteDebugging, ClearsTheVariableAndTheSwitches)
{
    const EnvironmentScope port("QTWEBENGINE_REMOTE_DEBUGGING", "9222");
    const EnvironmentScope flags("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --remote-debugging-port=9223");
    RemoveRemoteDebugging();
    EXPECT_FALSE(qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING"));
    EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), QByteArray("--disable-gpu"));
}

// An unset and an empty platform variable both add "-platform xcb" after the program name, while a
// named platform leaves the program name alone. Each block has its own scope, so the variable is
// restored before the next block.
TEST(ProgramArguments, TheProgramNameAndX11UnlessAPlatformIsNamed)
{
    {
        const EnvironmentScope none("QT_QPA_PLATFORM", nullptr);
        ProgramArguments arguments("/opt/zorvik/Zorvik.exe");
        EXPECT_EQ(ArgumentsOf(arguments), (QList<QByteArray>{"/opt/zorvik/Zorvik.exe", "-platform", "xcb"}));
    }
    {
        const EnvironmentScope empty("QT_QPA_PLATFORM", "");
        ProgramArguments arguments("Zorvikpatch.exe");
        EXPECT_EQ(ArgumentsOf(arguments), (QList<QByteArray>{"Zorvikpatch.exe", "-platform", "xcb"}));
    }
    {
        const EnvironmentScope named("QT_QPA_PLATFORM", "offscreen");
        ProgramArguments arguments("Zorvik.exe");
        EXPECT_EQ(ArgumentsOf(arguments), QList<QByteArray>{"Zorvik.exe"});
    }
}

} // namespace
