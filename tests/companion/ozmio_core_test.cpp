// Ozmio's session identity, time-out list and start link.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "companion/ozmio/core/CommandLineLink.h"
#include "companion/ozmio/core/SessionIdentity.h"
#include "companion/ozmio/core/TimeoutChoices.h"

namespace {

using namespace plexon::companion::ozmio;

// Expected hashes: worked by hand for the short ones; the longer ones were computed once with
// python3 from the formula (h = (h * a + unit) mod 2^32, then a = (a * 378551) mod 2^32, starting
// with h = 0 and a = 63689) over the units listed beside them, and pasted here.
//   ""   -> 0
//   "a"  -> 0 * 63689 + 97 = 97
//   "ab" -> after 'a' the multiplier is 63689 * 378551 = 24109534639 = 2634698159 (mod 2^32),
//           so 97 * 2634698159 + 98 = 255565721521 = 2162651057 (mod 2^32, 59 * 2^32 taken away)
struct HashCase {
    std::u16string units;
    std::uint32_t hash;
};

TEST(OzmioSessionIdentity, RsHashOfKnownUnits) {
    const HashCase cases[] = {
        {u"", 0},
        {u"a", 97},
        {u"ab", 2162651057u},
        {u"abc", 2969643692u},                  // 0x61 0x62 0x63 (python3)
        {u"Jos\u00E9", 2991639289u},            // 0x4A 0x6F 0x73 0xE9 (python3)
        {u"\U0001F600", 486607027u},            // 0xD83D 0xDE00 (python3)
        {u"Ann \U0001F600", 109285982u},        // 0x41 0x6E 0x6E 0x20 0xD83D 0xDE00
        {u"Jane Doe 1700000000", 3634522390u},  // python3
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(RsHash(cases[i].units), cases[i].hash) << "case " << i;
    // The pair of units is what is hashed, not the code point.
    EXPECT_EQ(std::u16string(u"\U0001F600"), (std::u16string{char16_t(0xD83D), char16_t(0xDE00)}));
}

TEST(OzmioSessionIdentity, IdentifierIsTheMaskedHashOfNameSpaceSeconds) {
    // The hashes (python3, units of the whole text) have their top bit set, so the mask shows.
    //   "Jane Doe 1700000000"        -> 0xD8A26916 -> 0x58A26916
    //   "Ren\u00E9e Dupont 1700000000" -> 0xFCE01813 -> 0x7CE01813
    //   "Jane Doe 0"                 -> 0xC24094B6 -> 0x424094B6
    //   "x -5"                       -> 0xA1ECBD80 -> 0x21ECBD80
    EXPECT_EQ(SessionIdentifier(u"Jane Doe", 1700000000), 0x58A26916u);
    EXPECT_EQ(SessionIdentifier(u"Ren\u00E9e Dupont", 1700000000), 0x7CE01813u);
    EXPECT_EQ(SessionIdentifier(u"Jane Doe", 0), 0x424094B6u);
    EXPECT_EQ(SessionIdentifier(u"x", -5), 0x21ECBD80u);
    EXPECT_EQ(SessionIdentifier(Utf8ToUtf16("Ren\xC3\xA9"
                                            "e Dupont"),
                                1700000000),
              0x7CE01813u);
}

TEST(OzmioSessionIdentity, Utf8ToUtf16) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"Ann", u"Ann"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x84\xA2", u"\u2122"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\\nb", u"a\\nb"},                      // no escapes: the name is hashed as written
        {"\xC3", u"\uFFFD"},                      // cut short
        {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xFF"
         "a",
         u"\uFFFDa"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
}

TEST(OzmioSessionIdentity, NewSessionKeyIsNonNegativeAndVaries) {
    std::set<std::int32_t> seen;
    for (int i = 0; i < 8; ++i) {
        const auto key = NewSessionKey();
        ASSERT_TRUE(key.has_value());
        EXPECT_GE(*key, 0);
        seen.insert(*key);
    }
    // Eight draws from 2^31 values all alike would mean the source is not random.
    EXPECT_GE(seen.size(), 2u);
}

TEST(OzmioTimeoutChoices, LabelsPutTheTextsInAsTheyAre) {
    // A text holding "%s" or "%d" must come out unchanged: it is never used as a format.
    const auto labels = TimeoutLabels(u"min %s", u"h%d");
    const std::u16string expected[] = {u" 5 min %s", u" 10 min %s", u" 15 min %s", u" 30 min %s",
                                       u" 1 h%d",    u" 2 h%d",     u" 12 h%d",    u" 24 h%d"};
    ASSERT_EQ(labels.size(), 8u);
    for (std::size_t i = 0; i < labels.size(); ++i)
        EXPECT_EQ(labels[i], expected[i]) << i;
}

TEST(OzmioTimeoutChoices, ChoicesAndSeconds) {
    const DWORD seconds[] = {300, 600, 900, 1800, 3600, 7200, 43200, 86400};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(SecondsForChoice(i), seconds[i]) << i;
        EXPECT_EQ(ChoiceForSeconds(seconds[i]), i) << i;
    }
    EXPECT_EQ(SecondsForChoice(-1), 0u);
    EXPECT_EQ(SecondsForChoice(8), 0u);
    for (const DWORD other : {0u, 1u, 299u, 301u, 1440u, 86401u, 0xFFFFFFFFu})
        EXPECT_EQ(ChoiceForSeconds(other), 0) << other;
}

struct LinkCase {
    std::string argument;
    std::optional<std::uint32_t> sid;
    std::optional<std::int32_t> key;
    bool refused;  // a refusal reason is given
};

TEST(OzmioCommandLineLink, SessionAndKey) {
    const LinkCase cases[] = {
        {"ozmio:?sid=5&key=7", 5u, 7, false},
        {"ozmio://share?sid=5&key=7", 5u, 7, false},
        {"ozmio://share?sid=5&key=7\"", 5u, 7, false},
        {"ozmio://share?key=7&sid=5&x", 5u, 7, false},
        {"ozmio:?sid=4294967295&key=2147483647", 4294967295u, 2147483647, false},
        {"ozmio:?sid=0&key=-2147483648", 0u, -2147483648, false},
        {"ozmio:?sid=5&key=-3", 5u, -3, false},
        {"ozmio:?sid=007&key=08", 7u, 8, false},
        {"ozmio:?sid=5&key=7&sid=9&key=1", 5u, 7, false},  // the first of a repeated name wins
        {"ozmio:?sid=4294967296&key=7", {}, {}, true},     // overflow
        {"ozmio:?sid=5&key=2147483648", {}, {}, true},
        {"ozmio:?sid=5&key=-2147483649", {}, {}, true},
        {"ozmio:?sid=-5&key=7", {}, {}, true},
        {"ozmio:?sid=+5&key=7", {}, {}, true},
        {"ozmio:?sid=5&key=+7", {}, {}, true},
        {"ozmio:?sid=5x&key=7", {}, {}, true},
        {"ozmio:?sid= 5&key=7", {}, {}, true},
        {"ozmio:?sid=&key=7", {}, {}, true},
        {"ozmio:?sid=5&key=-", {}, {}, true},
        {"ozmio:?sid=5&key", {}, {}, true},
        {"ozmio:?sid=5", {}, {}, true},
        {"ozmio:?key=7", {}, {}, true},
        {"ozmio:?SID=5&KEY=7", {}, {}, true},
        {"ozmio://share", {}, {}, true},  // no '?'
        {"sid=5&key=7", {}, {}, true},
        {"", {}, {}, true},
        {"?", {}, {}, true},
        {"ozmio:?sid=5&key=7" + std::string(kMaxLinkArgument, ' '), {}, {}, true},
    };
    for (const auto& c : cases) {
        const CommandLineLink link = ParseCommandLineLink(c.argument);
        EXPECT_EQ(link.sessionId, c.sid) << c.argument;
        EXPECT_EQ(link.key, c.key) << c.argument;
        EXPECT_EQ(!link.sessionRefusal.empty(), c.refused) << c.argument;
    }
}

TEST(OzmioCommandLineLink, Pairs) {
    const auto link = ParseCommandLineLink("x?a=1=2&&b&c=&=d&a=3\"");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "1=2"}, {"b", ""}, {"c", ""}, {"", "d"}, {"a", "3"}};
    EXPECT_EQ(link.pairs, expected);
    EXPECT_EQ(link.Value("a"), "1=2");
    EXPECT_EQ(link.Value("b"), "");
    EXPECT_FALSE(link.Value("A").has_value());
    // Only the last double quote goes; the text after the first '?' is the query.
    EXPECT_EQ(ParseCommandLineLink("x?a=\"\"").Value("a"), "\"");
    EXPECT_EQ(ParseCommandLineLink("x?a=b?c").Value("a"), "b?c");
    // At the bound the argument is still read.
    std::string atBound = "x?a=";
    atBound += std::string(kMaxLinkArgument - atBound.size(), 'v');
    EXPECT_EQ(ParseCommandLineLink(atBound).Value("a")->size(), kMaxLinkArgument - 4);
    EXPECT_TRUE(ParseCommandLineLink(atBound + "v").pairs.empty());
}

TEST(OzmioCommandLineLink, AidAndClientDomain) {
    struct Case {
        std::string value;
        bool kept;
    };
    const Case cases[] = {
        {"abc", true},
        {"a.example.com:8080", true},
        {"~ !\"#$%'()*+,-./:;<=>?@[\\]^_`{|}~", true},
        {std::string(kMaxLinkValue, 'd'), true},
        {std::string(kMaxLinkValue + 1, 'd'), false},
        {"", false},
        {"tab\there", false},
        {"del\x7F", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        const auto link =
            ParseCommandLineLink("ozmio:?aid=" + c.value + "&ClientDomain=" + c.value);
        EXPECT_EQ(link.aid.has_value(), c.kept) << c.value;
        EXPECT_EQ(link.clientDomain.has_value(), c.kept) << c.value;
        if (c.kept) {
            EXPECT_EQ(*link.aid, c.value);
            EXPECT_EQ(*link.clientDomain, c.value);
        }
    }
    EXPECT_FALSE(ParseCommandLineLink("ozmio:?sid=1&key=2").aid.has_value());
    EXPECT_FALSE(ParseCommandLineLink("ozmio:?clientdomain=x").clientDomain.has_value());
}

}  // namespace
