/*
 * Table-driven tests of the text and error helpers: trimming, collapsing doubled schemes in server
 * addresses, sorting statements into queries and commands, rewriting TOP n as LIMIT n, and the
 * text reported for a caught error. Each case carries a name. gtest prints that name on failure
 * and uses it as the instance suffix, so a failure identifies its case.
 */
#include "accedb.h"
#include "f_commfun.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace {
// One input and its expected output, shared by the trimming, address and TOP-rewriting suites.
struct TextCase {
    const char* name;
    QString input;
    QString expected;
};

// Printing the name instead of the raw struct keeps failure messages readable. gtest finds this
// overload by argument-dependent lookup.
void PrintTo(const TextCase& c, std::ostream* out)
{
    *out << c.name;
}

// Instance names may hold only letters, digits and underscores, which is why the case names use
// underscores.
std::string CaseName(const ::testing::TestParamInfo<TextCase>& info)
{
    return info.param.name;
}

class TrimTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TrimTest, RemovesBlanksAndControlCharactersAtBothEnds)
{
    EXPECT_EQ(Trim(GetParam().input), GetParam().expected);
}

// By these cases, control characters and blanks are removed at both ends only. DEL and the
// ideographic space stay, and so do blanks and line breaks inside the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(TextCase{"unchanged", "select 1", "select 1"},
                      TextCase{"blanks", "   select 1   ", "select 1"},
                      TextCase{"line_breaks_and_tabs", "\r\n\tselect 1\r\n", "select 1"},
                      TextCase{"other_controls", QString::fromLatin1("\x01\x1f select 1\x7f"), QString::fromLatin1("select 1\x7f")},
                      TextCase{"inner_blanks_kept", "  select  \n 1 ", "select  \n 1"},
                      TextCase{"all_blank", " \t\r\n ", ""},
                      TextCase{"empty", "", ""},
                      TextCase{"ideographic_space_kept", QString::fromUtf8("\u3000select"), QString::fromUtf8("\u3000select")}),
    CaseName);

// A statement that is already trimmed, and whether it should count as a query.
struct ClassCase {
    const char* name;
    QString trimmed;
    bool query;
};

void PrintTo(const ClassCase& c, std::ostream* out)
{
    *out << c.name;
}

class ServerUrlAsMeantTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ServerUrlAsMeantTest, ReadsADoubledSchemeAsTheAddressMeant)
{
    EXPECT_EQ(ServerUrlAsMeant(GetParam().input), GetParam().expected);
}

// Only a second scheme directly after the first collapses, and the kept scheme keeps its letter
// case. A scheme later in the path, or a host whose name begins with "https", is untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUrlAsMeantTest,
    ::testing::Values(TextCase{"https_behind_http", "http://https://10.213.1.2:8443", "https://10.213.1.2:8443"},
                      TextCase{"http_behind_http", "http://http://crm.example.com", "http://crm.example.com"},
                      TextCase{"letter_case", "HTTP://HTTPS://crm.example.com", "HTTPS://crm.example.com"},
                      TextCase{"https_kept", "https://crm.example.com:8443", "https://crm.example.com:8443"},
                      TextCase{"http_kept", "http://127.0.0.1:8765", "http://127.0.0.1:8765"},
                      TextCase{"scheme_in_the_path_kept", "http://crm.example.com/http://x", "http://crm.example.com/http://x"},
                      TextCase{"host_named_https_kept", "http://https.example.com", "http://https.example.com"},
                      TextCase{"empty", "", ""}),
    CaseName);

class StatementClassTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(StatementClassTest, OnlyTheFirstCharacterCounts)
{
    EXPECT_EQ(IsQueryStatement(GetParam().trimmed), GetParam().query);
}

// Any statement starting with s or S counts as a query, so "SAVEPOINT a" and a lone "s" qualify
// while a WITH query and an empty string do not.
INSTANTIATE_TEST_SUITE_P(Cases, StatementClassTest,
                         ::testing::Values(ClassCase{"select_lower", "select top 1 * from BMConfig", true},
                                           ClassCase{"select_upper", "SELECT 1", true},
                                           ClassCase{"savepoint", "SAVEPOINT a", true},
                                           ClassCase{"single_s", "s", true},
                                           ClassCase{"update", "update BMConfig set CPass='x'", false},
                                           ClassCase{"alter", "ALTER TABLE BMConfig ADD ServerUrl VARCHAR(80) NULL", false},
                                           ClassCase{"empty", "", false},
                                           ClassCase{"with_cte", "with a as (select 1) select * from a", false}),
                         [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

class TranslateJetSqlTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TranslateJetSqlTest, TurnsTopIntoLimit)
{
    EXPECT_EQ(TranslateJetSql(GetParam().input), GetParam().expected);
}

// TOP n directly after SELECT is removed and " limit n" is appended. Blanks around the removed
// words shrink to one space, and a trailing semicolon is dropped. TOP without a count, TOP
// elsewhere, a column whose name begins with top, and non-SELECT statements stay unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranslateJetSqlTest,
    ::testing::Values(TextCase{"top_1", "select top 1 * from BMConfig", "select * from BMConfig limit 1"},
                      TextCase{"upper_case", "SELECT TOP 10 a, b FROM t ORDER BY a", "SELECT a, b FROM t ORDER BY a limit 10"},
                      TextCase{"mixed_blanks", "Select\tTop\n2  * from t", "Select * from t limit 2"},
                      TextCase{"trailing_semicolon", "select top 1 * from t ;", "select * from t limit 1"},
                      TextCase{"no_top", "select * from BMConfig", "select * from BMConfig"},
                      TextCase{"top_as_column", "select topx from t", "select topx from t"},
                      TextCase{"top_without_count", "select top * from t", "select top * from t"},
                      TextCase{"top_later", "select * from t where top 1", "select * from t where top 1"},
                      TextCase{"update", "update t set a='select top 1 x'", "update t set a='select top 1 x'"}),
    CaseName);

// Storing an exception_ptr lets each case throw a value of a different type.
struct ErrorCase {
    const char* name;
    std::exception_ptr error;
    QString expected;
};

void PrintTo(const ErrorCase& c, std::ostream* out)
{
    *out << c.name;
}

class DatabaseErrorTextTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DatabaseErrorTextTest, ComposesTheReportedText)
{
    EXPECT_EQ(DatabaseErrorText(GetParam().error), GetParam().expected);
}

// Exception and its subclasses give the message after the "System Error" prefix, followed by a
// newline. QString, std::string and C strings give it without the newline. Any other type,
// std::runtime_error included, gives the fixed unknown-error text.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseErrorTextTest,
    ::testing::Values(
        ErrorCase{"exception", std::make_exception_ptr(Exception("no such table: BMConfig")),
                  "System Errorno such table: BMConfig\n"},
        ErrorCase{"exception_subclass", std::make_exception_ptr(EConvertError("'x' is not a valid integer value")),
                  "System Error'x' is not a valid integer value\n"},
        ErrorCase{"text_value", std::make_exception_ptr(QString("disk full")), "System Errordisk full"},
        ErrorCase{"std_string", std::make_exception_ptr(std::string("locked")), "System Errorlocked"},
        ErrorCase{"c_string", std::make_exception_ptr(static_cast<const char*>("bad file")), "System Errorbad file"},
        ErrorCase{"integer", std::make_exception_ptr(42), "Unknow System Error"},
        ErrorCase{"std_exception", std::make_exception_ptr(std::runtime_error("x")), "Unknow System Error"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });
} // namespace
