// The languages the browser asks pages for on a desktop in each locale.
#include "vcl/browser_profile.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace {

struct LanguageCase {
    const char* locale;
    const char* acceptLanguage;  // empty: the browser's own default
};

void PrintTo(const LanguageCase& c, std::ostream* out)
{
    *out << c.locale;
}

class AcceptLanguageTest : public testing::TestWithParam<LanguageCase> {};

TEST_P(AcceptLanguageTest, NamesTheLanguageInItsTerritoryThenTheLanguage)
{
    EXPECT_EQ(BrowserProfile::AcceptLanguageFor(QLocale(QString::fromLatin1(GetParam().locale))).toStdString(),
              GetParam().acceptLanguage);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptLanguageTest,
    testing::Values(LanguageCase{"zh_CN", "zh-CN,zh;q=0.9"},
                    LanguageCase{"zh_CN.UTF-8", "zh-CN,zh;q=0.9"},
                    LanguageCase{"zh_TW", "zh-TW,zh;q=0.9"},
                    LanguageCase{"en_US", "en-US,en;q=0.9"},
                    LanguageCase{"de_DE.UTF-8", "de-DE,de;q=0.9"},
                    // no territory given: the language's likeliest one
                    LanguageCase{"fr", "fr-FR,fr;q=0.9"},
                    // names no language: left to the browser
                    LanguageCase{"C", ""},
                    LanguageCase{"POSIX", ""},
                    LanguageCase{"", ""},
                    LanguageCase{"xx_YY", ""}));

} // namespace
