/*
 * Tests the pure helpers behind the browser host window. The helpers cover scaling load progress,
 * building the window caption, choosing a title when a page has none of its own, cleaning and
 * shortening suggested download names, and a message filter that decides which mouse and key
 * messages the browser swallows. Each helper is a free or static function taking plain values, so
 * the tables call it directly. The filter tests instead build a small widget tree and hand-made
 * TMessage values, and check the handled flag and the message's dispatched flag after each call.
 */
#include "browser_host.h"
#include "vcl/application_events.h"
#include "vcl/browser.h"
#include "vcl/browser_downloads.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <ostream>
#include <string>

// One table row: a position, its maximum, and the value expected on the 0-to-50 scale.
struct ProgressCase {
    int progress, progressMax, expected;
};

class ScaledProgressTest : public testing::TestWithParam<ProgressCase> {};

// The rows trace progress*50/progressMax truncated toward zero: 3*50/100 is 1.5 and gives 1, and
// -10*50/100 gives -5, so negative input passes through rather than being clamped. 50000000*50 is
// 2.5e9, past a 32-bit int, yet yields 25, so the product must not wrap.
TEST_P(ScaledProgressTest, ScalesToFiftyTruncatingTowardZero)
{
    const ProgressCase& c = GetParam();
    EXPECT_EQ(ScaledProgress(c.progress, c.progressMax), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ScaledProgressTest,
                         testing::Values(ProgressCase{100, 100, 50}, ProgressCase{0, 100, 0}, ProgressCase{1, 100, 0},
                                         ProgressCase{3, 100, 1}, ProgressCase{10000, 10000, 50},
                                         ProgressCase{5000, 10000, 25}, ProgressCase{-10, 100, -5},
                                         ProgressCase{10, -100, -5},
                                         // products beyond 32 bits: exact, no wrap-around
                                         ProgressCase{50000000, 100000000, 25},
                                         ProgressCase{INT_MAX, INT_MAX, 50},
                                         // beyond the maximum counts as complete
                                         ProgressCase{200, 100, 50}, ProgressCase{INT_MAX, 1, 50}));

// The caption is the title, the letter V, a blank and the version, with nothing between title and
// V; an empty version still leaves the trailing "V ".
TEST(Caption, TitleThenVersionWithoutSeparator)
{
    EXPECT_EQ(CaptionForTitle(QStringLiteral("运单查询"), QStringLiteral("1.2.3.4")), QStringLiteral("运单查询V 1.2.3.4"));
    EXPECT_EQ(CaptionForTitle(QStringLiteral("Page"), QString()), QStringLiteral("PageV "));
    EXPECT_EQ(CaptionForTitle(QStringLiteral("About HTTP"), QStringLiteral("1")), QStringLiteral("About HTTPV 1"));
}

// Lowercase "http" anywhere in the title, even inside a word, gives an empty caption; the test
// above keeps a caption for "About HTTP", so the match is case-sensitive.
TEST(Caption, TitlesHoldingHttpLeaveTheCaption)
{
    for (const char* title : {"http://127.0.0.1:8765/x", "see https", "xhttpx"})
        EXPECT_TRUE(CaptionForTitle(QString::fromUtf8(title), QStringLiteral("1.0")).isEmpty()) << title;
}

// TitleFor returns the full address only when the title equals that address with its scheme
// removed; any other title, such as a real page name, comes back unchanged.
TEST(BrowserTitle, PlaceholderBecomesTheAddressWithScheme)
{
    const QUrl url(QStringLiteral("http://127.0.0.1:8765/brevmontvip/system/"));
    EXPECT_EQ(TCppWebBrowser::TitleFor(QStringLiteral("127.0.0.1:8765/brevmontvip/system/"), url), url.toString());
    EXPECT_EQ(TCppWebBrowser::TitleFor(QStringLiteral("首页"), url), QStringLiteral("首页"));
    // Chromium drops the slash of a bare host, and only there
    const QUrl bare(QStringLiteral("http://127.0.0.1:8765/"));
    EXPECT_EQ(TCppWebBrowser::TitleFor(QStringLiteral("127.0.0.1:8765"), bare), bare.toString());
    // With a path, a title missing the address's trailing slash no longer counts as the address
    // and is returned as it stands.
    EXPECT_EQ(TCppWebBrowser::TitleFor(QStringLiteral("127.0.0.1:8765/brevmontvip/system"), url),
              QStringLiteral("127.0.0.1:8765/brevmontvip/system"));
}

// One row: a label that also names the test, the name a page suggests, and the name expected after
// cleaning.
struct NameCase {
    const char* what;
    QString suggested, offered;
};

// gtest uses this to print the parameter in failure output; printing only the label keeps messages
// short.
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.what;
}

class DownloadNameTest : public testing::TestWithParam<NameCase> {};

// Besides the exact result, every offered name is checked against DownloadNames::kMaxBytes
// measured in UTF-8 bytes, the unit the length rows cut by.
TEST_P(DownloadNameTest, OfferedNameIsPlainVisibleAndFitsTheFileSystem)
{
    const NameCase& c = GetParam();
    const QString offered = DownloadNames::Clean(c.suggested);
    EXPECT_EQ(offered, c.offered) << c.what;
    EXPECT_LE(offered.toUtf8().size(), DownloadNames::kMaxBytes) << c.what;
}

// Builds long names for the length rows; the text is read as UTF-8, so multi-byte characters can
// be repeated whole.
QString Repeated(const char* text, int times)
{
    return QString::fromUtf8(text).repeated(times);
}

// Each control, bidi or mark character becomes one underscore instead of vanishing; everything up
// to the last slash or backslash goes, as do leading dots, and an empty result becomes "download".
// Length rows keep the extension and cut the stem on whole characters to 255 UTF-8 bytes: 83
// three-byte characters plus ".pdf" make 253 bytes, while 84 would make 256; 62 four-byte
// characters plus ".txt" make 252. An extension longer than the limit is itself cut.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadNameTest,
    testing::Values(
        NameCase{"plain", "report.pdf", "report.pdf"},
        NameCase{"chinese", QString::fromUtf8("运单 2024.xlsx"), QString::fromUtf8("运单 2024.xlsx")},
        NameCase{"newline", "a\nb.txt", "a_b.txt"},
        NameCase{"carriage return and tab", "a\rb\tc.txt", "a_b_c.txt"},
        NameCase{"delete and a C1 control", QString::fromUtf8("a\x7f" "b\u0085.txt"), "a_b_.txt"},
        NameCase{"line and paragraph separators", QString::fromUtf8("a\u2028b\u2029.txt"), "a_b_.txt"},
        NameCase{"right-to-left override", QString::fromUtf8("invoice\u202etxt.sh"), "invoice_txt.sh"},
        NameCase{"embeddings and overrides", QString::fromUtf8("\u202a\u202b\u202c\u202dx.pdf"), "____x.pdf"},
        NameCase{"isolates", QString::fromUtf8("\u2066a\u2067b\u2068c\u2069.pdf"), "_a_b_c_.pdf"},
        NameCase{"marks", QString::fromUtf8("a\u200eb\u200fc\u061c.pdf"), "a_b_c_.pdf"},
        NameCase{"override in the extension", QString::fromUtf8("x.t\u202ext"), "x.t_xt"},
        NameCase{"control before a dot stays visible", "\n.bashrc", "_.bashrc"},
        NameCase{"slashes", "../../x5.txt", "x5.txt"},
        NameCase{"backslashes", "..\\..\\x4.txt", "x4.txt"},
        NameCase{"leading dot", ".profile.txt", "profile.txt"},
        NameCase{"only dots", "...", "download"},
        NameCase{"empty", "", "download"},
        NameCase{"255 bytes", Repeated("a", 251) + ".txt", Repeated("a", 251) + ".txt"},
        NameCase{"300 characters", Repeated("a", 296) + ".txt", Repeated("a", 251) + ".txt"},
        NameCase{"three bytes each", Repeated("运", 100) + ".pdf", Repeated("运", 83) + ".pdf"},
        NameCase{"four bytes each, never half of one", Repeated("\xf0\x9f\x93\xa6", 100) + ".txt",
                 Repeated("\xf0\x9f\x93\xa6", 62) + ".txt"},
        NameCase{"double extension", Repeated("l", 300) + ".tar.gz", Repeated("l", 248) + ".tar.gz"},
        NameCase{"extension longer than the limit", "a." + Repeated("x", 300), "a." + Repeated("x", 253)},
        NameCase{"no extension", Repeated("b", 300), Repeated("b", 255)}),
    [](const testing::TestParamInfo<NameCase>& info) {
        // gtest parameter names may hold only letters, digits and underscores, so every other byte
        // of the label is replaced; the cast keeps isalnum defined for bytes above 127.
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// Fit shortens the stem so that stem plus suffix stays within the limit: 246 letters plus the
// nine-byte " (12).txt" make 255 bytes, and a short stem is kept whole.
TEST(DownloadName, NumberedNameFitsWithItsNumber)
{
    const QString fitted = DownloadNames::Fit(Repeated("a", 251), QStringLiteral(" (12).txt"));
    EXPECT_EQ(fitted, Repeated("a", 246) + QStringLiteral(" (12).txt"));
    EXPECT_EQ(DownloadNames::Fit(QStringLiteral("short"), QStringLiteral(" (1).txt")), QStringLiteral("short (1).txt"));
}

// window owns browser and outside; inner sits two levels below browser through an unnamed middle
// widget, so the tests reach a descendant rather than a direct child. Qt's parent ownership
// deletes them all with window.
class FilterTest : public testing::Test {
protected:
    QWidget window;
    QWidget* browser = new QWidget(&window);
    QWidget* inner = new QWidget(new QWidget(browser));
    QWidget* outside = new QWidget(&window);

    // Builds a message aimed at target with a key or button code in wParam and the Ctrl state; the
    // remaining TMessage fields keep their own initial values.
    TMessage Message(QObject* target, int message, int wParam = 0, bool ctrl = false)
    {
        TMessage m;
        m.hwnd = target;
        m.message = message;
        m.wParam = wParam;
        m.ctrlDown = ctrl;
        return m;
    }
};

// With the last argument true, all four right-button and context-menu messages aimed at a widget
// below the browser are swallowed, but the same messages aimed at the browser itself or at a
// widget outside it are not.
TEST_F(FilterTest, RightClicksInsideTheBrowserAreSwallowed)
{
    for (int message : {int(WM_RBUTTONDOWN), int(WM_RBUTTONUP), int(WM_RBUTTONDBLCLK), int(WM_CONTEXTMENU)}) {
        bool handled = false;
        TMessage m = Message(inner, message);
        FilterBrowserMessage(m, handled, browser, true);
        EXPECT_TRUE(handled) << message;

        for (QWidget* target : {browser, outside}) {
            // Reset before each call, so a true left over from an earlier target cannot pass this
            // check.
            handled = false;
            TMessage other = Message(target, message);
            FilterBrowserMessage(other, handled, browser, true);
            EXPECT_FALSE(handled) << message;
        }
    }
}

// Ctrl+N on key-down is swallowed even when aimed outside the browser and with the last argument
// false.
TEST_F(FilterTest, CtrlNSwallowedAnywhereAndOtherKeysClearHandled)
{
    bool handled = false;
    TMessage ctrlN = Message(outside, WM_KEYDOWN, VK_N, true);
    FilterBrowserMessage(ctrlN, handled, browser, false);
    EXPECT_TRUE(handled);

    TMessage n = Message(inner, WM_KEYDOWN, VK_N, false);
    FilterBrowserMessage(n, handled, browser, false);  // assigns, even over an earlier true
    EXPECT_FALSE(handled);

    // Preset to true so the key-up call shows the filter leaves the flag untouched.
    handled = true;
    TMessage keyUp = Message(inner, WM_KEYUP, VK_N, true);
    FilterBrowserMessage(keyUp, handled, browser, false);
    EXPECT_TRUE(handled) << "only key-down is assigned";
}

// The same Enter key-down message is reused: with the last argument false it is neither handled
// nor dispatched, while with true the filter marks it handled and sets its dispatched flag.
// Enter's key-up is dispatched as well; its handled value is not checked.
TEST_F(FilterTest, EnterIsDispatchedOnceOnlyWithTheEnterRule)
{
    bool handled = false;
    TMessage enter = Message(inner, WM_KEYDOWN, VK_RETURN);
    FilterBrowserMessage(enter, handled, browser, false);
    EXPECT_FALSE(handled);
    EXPECT_FALSE(enter.dispatched);

    FilterBrowserMessage(enter, handled, browser, true);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(enter.dispatched);

    handled = false;
    TMessage release = Message(inner, WM_KEYUP, VK_RETURN);
    FilterBrowserMessage(release, handled, browser, true);
    EXPECT_TRUE(release.dispatched);
}
