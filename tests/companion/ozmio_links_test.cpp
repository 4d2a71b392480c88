// The addresses Ozmio builds, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "companion/ozmio/core/OzmioLinks.h"

namespace {

using namespace plexon::companion::ozmio;

// Has no trailing '/'; the expected addresses show each builder adding exactly one '/' before its
// path.
constexpr std::string_view kBase = "https://web.example";

// Each builder's whole output, query order included, must match byte for byte. The first two cases
// test the number limits: a session id of 4294967295 prints unsigned, and the key prints signed,
// so -7 and 2147483647 appear as written. UpdateUrl gives um=1 or um=0 by its flag, WelcomeUrl
// gives um=5, and HelpUrl adds #non_skype only when its flag is true.
TEST(OzmioLinks, Addresses) {
    struct Case {
        std::string built;
        std::string expected;
    };
    const Case cases[] = {
        {DataServerUrl(kBase, 4294967295u, -7),
         "https://web.example/DataServer/ds.dll?sid=4294967295&key=-7"},
        {DataServerUrl(kBase, 0, 2147483647),
         "https://web.example/DataServer/ds.dll?sid=0&key=2147483647"},
        {ViewingLink(kBase, 123456789u, 42, "en-US"),
         "https://web.example/skype?s=123456789&k=42&l=en-US"},
        {ApplicationListUrl(kBase, "fr"),
         "https://web.example/webagent/plexon_control2.asp?brand=Ozmio&locale=fr&showctrl=1&"
         "fullui=0"},
        {WelcomeUrl(kBase, "de"), "https://web.example/skype/message.asp?locale=de&um=5"},
        {UpdateUrl(kBase, "de", true), "https://web.example/skype/message.asp?locale=de&um=1"},
        {UpdateUrl(kBase, "de", false), "https://web.example/skype/message.asp?locale=de&um=0"},
        {HelpUrl(kBase, "pt-BR", false), "https://web.example/skype/help.asp?locale=pt-BR"},
        {HelpUrl(kBase, "pt-BR", true),
         "https://web.example/skype/help.asp?locale=pt-BR#non_skype"},
        {AnnotateUrl(kBase, "ja"),
         "https://web.example/webagent/plexon_annotate.asp?brand=Ozmio&locale=ja"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.built, c.expected);
}

// Each refused name fails IsLinkLocale and makes every locale-taking builder return an empty
// string instead of a partial address. DataServerUrl takes no locale and is not tried. The names
// include the empty name, 21 characters, and names containing '_', '&', '#', '/', space, '%' or a
// non-ASCII byte.
TEST(OzmioLinks, LocalesThatAreNotPlainNamesAreRefused) {
    const std::string refused[] = {
        "", std::string(21, 'a'), "en_US", "en&x=1", "en#x", "en/x", "en US", "en%20", "\xC3\xA9"};
    for (const auto& locale : refused) {
        EXPECT_FALSE(IsLinkLocale(locale)) << locale;
        EXPECT_EQ(ViewingLink(kBase, 1, 2, locale), "") << locale;
        EXPECT_EQ(ApplicationListUrl(kBase, locale), "") << locale;
        EXPECT_EQ(WelcomeUrl(kBase, locale), "") << locale;
        EXPECT_EQ(UpdateUrl(kBase, locale, true), "") << locale;
        EXPECT_EQ(HelpUrl(kBase, locale, true), "") << locale;
        EXPECT_EQ(AnnotateUrl(kBase, locale), "") << locale;
    }
    // Twenty characters still pass, so the limit is inclusive.
    EXPECT_TRUE(IsLinkLocale(std::string(20, 'a')));
    EXPECT_TRUE(IsLinkLocale("zh-Hant-TW"));
}

// Letters, digits and -._~ pass through unchanged. Every other byte becomes %XX with uppercase
// hex, including space, '+', '%', CR, LF and each byte of a UTF-8 sequence. Empty inputs still
// yield both parameters.
TEST(OzmioLinks, MailtoEncodesEverythingOutsideUnreserved) {
    struct Case {
        std::string subject;
        std::string body;
        std::string link;
    };
    const Case cases[] = {
        {"", "", "mailto:?subject=&body="},
        {"Az09-._~", "x", "mailto:?subject=Az09-._~&body=x"},
        {"Watch my screen", "https://web.example/skype?s=1&k=2&l=en#top",
         "mailto:?subject=Watch%20my%20screen&body=https%3A%2F%2Fweb.example%2Fskype%3Fs%3D1%26k%"
         "3D2%26l%3Den%23top"},
        {"a+b%c", "line\r\nbreak", "mailto:?subject=a%2Bb%25c&body=line%0D%0Abreak"},
        {"caf\xC3\xA9", "\xF0\x9F\x98\x80", "mailto:?subject=caf%C3%A9&body=%F0%9F%98%80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MailtoLink(c.subject, c.body), c.link);
}

}  // namespace
