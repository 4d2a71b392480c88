// The companion's formats and small rules: reply reader, versions, locale decoding, check code,
// text formatting, the shifted user name and the loopback rule for passwords.
#include <gtest/gtest.h>

#include "companion/CheckCode.h"
#include "companion/LocaleTexts.h"
#include "companion/RememberedLogin.h"
#include "companion/TextFormat.h"
#include "companion/UserData.h"
#include "companion/VersionCheck.h"
#include "companion/WebReply.h"
#include "tests/unit/TestSupport.h"

namespace plexon::companion {
namespace {

// ReadText takes the first opening tag of the key and the text up to the next closing tag after
// it, then removes that element. Repeated reads therefore walk through duplicates, and a missing
// element gives an empty text.
TEST(WebReply, ReadsKeysInOrderAndTakesThemOut) {
    struct Case {
        const char* reply;
        std::vector<std::pair<const char*, const char*>> reads;  // key, expected value
    };
    // In the nested case, taking out B leaves A holding "x" and "y" joined as "xy". In the USER
    // case, the reads give ann, then bob, then empty, and USES is still 3.
    const Case cases[] = {
        {"<VERSION>2.0.R5</VERSION>", {{"SERVER", ""}, {"VERSION", "2.0.R5"}, {"VERSION", ""}}},
        {"<USER>ann</USER><USES>3</USES><USER>bob</USER>",
         {{"USER", "ann"}, {"USER", "bob"}, {"USER", ""}, {"USES", "3"}}},
        // The first opening tag to the next closing tag after it: an element inside another.
        {"<A>x<B>inner</B>y</A>", {{"B", "inner"}, {"A", "xy"}}},
        {"<E></E><E>1</E>", {{"E", ""}, {"E", "1"}}},
        {"<E>no close", {{"E", ""}}},
        {"</E>before<E>v</E>", {{"E", "v"}}},
        {"", {{"ERROR", ""}}},
    };
    for (const Case& c : cases) {
        CWebReply reply(c.reply);
        for (const auto& [key, expected] : c.reads)
            EXPECT_EQ(reply.ReadText(key), expected) << c.reply << " key " << key;
    }
}

TEST(WebReply, NumbersAreDecimalAndMissingIsZero) {
    struct Case {
        const char* reply;
        long expected;
    };
    // ReadNumber reads a leading decimal: it skips leading space, stops at the first non-digit
    // ("12ab" gives 12), and gives 0 when there is no digit or no element.
    const Case cases[] = {{"<N>42</N>", 42},   {"<N></N>", 0},  {"", 0},         {"<N>-7</N>", -7},
                          {"<N>12ab</N>", 12}, {"<N>x</N>", 0}, {"<N> 5</N>", 5}};
    for (const Case& c : cases)
        EXPECT_EQ(CWebReply(c.reply).ReadNumber("N"), c.expected) << c.reply;
}

TEST(VersionCheck, ComparesThreeLeadingNumbers) {
    struct Case {
        const char* web;
        const char* own;
        int expected;
    };
    // Each dot-separated part compares by its leading integer, so "R5" and a missing part both
    // count as 0. "2x" counts as 2, and 1 is less than 10 in "2.0.1" vs "2.0.10". An empty version
    // is all zeros and loses to 2.
    const Case cases[] = {
        {"2.0.R5", "2.0.R5", 0},  {"2.0.R6", "2.0.R5", 0},  // no leading digits: both 0
        {"2.1.R1", "2.0.R5", 1},  {"3.0.0", "2.9.9", 1},   {"2.0.5", "2.0.R5", 1},
        {"1.9.R9", "2.0.R5", -1}, {"2.0", "2.0.R5", 0},    {"", "2.0.R5", -1},
        {"10.0.0", "9.0.0", 1},   {"2x.0.0", "2.0.0", 0},  {"2.0.1", "2.0.10", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareVersions(c.web, c.own), c.expected) << c.web << " vs " << c.own;
}

TEST(VersionCheck, CriticalUnlessABeginningOfFalse) {
    struct Case {
        const char* value;
        bool critical;
    };
    // A value is not critical only when it is a prefix of "false" in any case, empty included.
    // "falsey" is longer than "false", so it counts as critical.
    const Case cases[] = {{"", false},  {"false", false}, {"FALSE", false},
                          {"f", false}, {"Fal", false},   {"true", true},
                          {"1", true},  {"falsey", true}, {"no", true}};
    for (const Case& c : cases)
        EXPECT_EQ(IsCriticalValue(c.value), c.critical) << c.value;
}

TEST(CheckCode, IsTheLowerCaseMd5OfNameAndSalt) {
    // Name and salt are joined with nothing between them. The first case splits one text across
    // the two arguments and still gets a single fixed digest.
    EXPECT_EQ(MakeCheckCode("a", "bc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(MakeCheckCode("alice", "0123456789abcdefgh"), "feda69b13824b06507c09b60d2766f1f");
}

TEST(LocaleTexts, DecodesUtf8AndEscapes) {
    struct Case {
        std::string bytes;
        std::u16string expected;
    };
    // Backslash escapes n, R, t and T work in either case. Any other escape and a trailing
    // backslash stay as written. A character above U+FFFF becomes a surrogate pair.
    const Case cases[] = {
        {"plain", u"plain"},
        {"a\\nb\\Rc\\td\\T", u"a\nb\rc\td\t"},
        {"back\\slash \\x \\", u"back\\slash \\x \\"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"\xE2\x84\xA2", u"\u2122"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},      // a surrogate pair
        {"\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD"},  // cut short: one replacement per byte
        {"\x80x", u"\uFFFDx"},
        {"\xC1\x81", u"A"},                   // 0xC1 leads a two-byte sequence
        {"\xF8\x88\x80\x80\x80", u"\uFFFD"},  // five bytes, past U+10FFFF
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeLocaleText(c.bytes), c.expected) << c.bytes;
}

TEST(LocaleTexts, ParsesTheFileUpToItsEnd) {
    const std::string file =
        "\xEF\xBB\xBFIDS_TIME_STAMP=2024-06-01\r\nIDS_TITLE=%s %s\r\nno equals sign\r\n"
        "IDS_EQ=a=b\r\nEOF=-1\r\nIDS_AFTER=never\r\n";
    // The byte order mark is dropped and the value splits at the first '='. A line without '=' is
    // skipped, and reading stops at EOF. The size of 3 counts IDS_TIME_STAMP, IDS_TITLE and
    // IDS_EQ, so the stamp stays in texts as well.
    const CLocaleTable table = ParseLocaleFile(file);
    EXPECT_EQ(table.stamp, "2024-06-01");
    EXPECT_EQ(table.texts.at("IDS_TITLE"), u"%s %s");
    EXPECT_EQ(table.texts.at("IDS_EQ"), u"a=b");
    EXPECT_EQ(table.texts.count("IDS_AFTER"), 0u);
    EXPECT_EQ(table.texts.size(), 3u);
    // Without a byte order mark the first key is still read whole.
    EXPECT_EQ(ParseLocaleFile("IDS_X=1\n").texts.count("IDS_X"), 1u);
}

TEST(LocaleTexts, FileLivesUnderTheDataFolderAndTakesOnlyPlainLocales) {
    test::ScopedEnv data("XDG_DATA_HOME", "/tmp/h8-data");
    EXPECT_EQ(CLocaleTexts::FilePath("en-US"), "/tmp/h8-data/Ozmio/en-US.lang");
    // Empty names, slashes, spaces, a dot and a 21-character name all give an empty path, so no
    // locale can reach outside the data folder.
    for (const char* bad : {"", "../x", "en/US", "a b", "en-US.lang", "123456789012345678901"})
        EXPECT_TRUE(CLocaleTexts::FilePath(bad).empty()) << bad;
}

TEST(TextFormat, FillsKnownPlaceholdersByPositionAndRefusesOthers) {
    test::DebugOutputCapture capture;
    CLogger log = test::MakeDebugLogger(1);
    const std::vector<TextArgument> product{std::u16string(kCompanyName),
                                            std::u16string(kProductName), std::int64_t{3}};
    struct Case {
        std::u16string text;
        std::optional<std::u16string> expected;
    };
    // %s takes the next text argument and %d or %i takes the next number, by position, and %%
    // prints one percent sign. A wrong type, one placeholder too many, an unknown conversion,
    // flags or width, or a lone % all give nullopt.
    const Case cases[] = {
        {u"%s %s - sharing with %d viewer(s)", u"Quorvane Ozmio\u2122 - sharing with 3 viewer(s)"},
        {u"100%% %s", u"100% Quorvane"},
        {u"no placeholders", u"no placeholders"},
        {u"%s %s %i", u"Quorvane Ozmio\u2122 3"},
        {u"%d", std::nullopt},           // a number where a text goes
        {u"%s %s %s", std::nullopt},     // a text where the number goes
        {u"%s %s %d %d", std::nullopt},  // one more than known
        {u"%n", std::nullopt},           // never understood
        {u"%x %s", std::nullopt},
        {u"%08d", std::nullopt},
        {u"%", std::nullopt},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the line count below belongs to this case alone.
        capture.Clear();
        const auto out = FormatText("IDS_TEST", c.text, product, log);
        EXPECT_EQ(out, c.expected) << Utf16ToUtf8(c.text);
        // A refusal is one log line naming the key.
        const std::string lines = capture.Text();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.expected ? 0 : 1) << lines;
        if (!c.expected) {
            EXPECT_NE(lines.find("IDS_TEST"), std::string::npos);
        }
    }
}

TEST(RememberedLogin, UserNameIsShiftedBy17WithTheTerminatorKept) {
    const std::vector<BYTE> bytes = CRememberedLogin::EncodeShifted("ab\xC3\xA9");
    // Each UTF-16 code unit is stored as two bytes, low byte first, with 17 added: é (U+00E9)
    // becomes 0xE9+17, then 0. Two zero bytes end the name. A lone byte does not decode.
    const std::vector<BYTE> expected{'a' + 17, 0, 'b' + 17, 0, 0xE9 + 17, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(CRememberedLogin::DecodeShifted(bytes), "ab\xC3\xA9");
    EXPECT_EQ(CRememberedLogin::DecodeShifted({1}), std::nullopt);
}

TEST(UserData, PasswordsTravelOnlyOverHttpsOrToLoopback) {
    CLogger log = test::MakeDebugLogger(0);
    CUserData user(log);
    struct Case {
        const char* base;
        bool allowed;
    };
    // https allows any host. Plain http allows only hosts in the loopback range, localhost and
    // [::1]. A host that only begins with localhost, or a base with no scheme, is refused.
    const Case cases[] = {{"https://example.com", true},   {"http://example.com", false},
                          {"http://127.0.0.1:8080", true}, {"http://127.3.4.5", true},
                          {"http://localhost:80", true},   {"http://[::1]:8080", true},
                          {"http://128.0.0.1", false},     {"http://10.0.0.1", false},
                          {"example.com", false},          {"http://localhost.evil", false}};
    for (const Case& c : cases) {
        user.SetServer(c.base);
        EXPECT_EQ(user.MaySendPassword(), c.allowed) << c.base;
    }
}

}  // namespace
}  // namespace plexon::companion
