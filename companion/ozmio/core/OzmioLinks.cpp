/*
 * Builds the addresses Ozmio uses by appending fixed paths and query pieces to a web base given by
 * the caller. Every builder that takes a locale checks it with IsLinkLocale first and returns an
 * empty string when it fails, so callers must treat an empty result as "no link". The base itself
 * is used as given. PercentEncoded serves MailtoLink for free text.
 */
#include "companion/ozmio/core/OzmioLinks.h"

#include "companion/messenger/MessengerCommands.h"

namespace plexon::companion::ozmio {

namespace {

bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Joins base, fixed text, locale and tail in that order. The check comes first, so a locale
// holding '&', '#' or '/' yields an empty string instead of an address with extra parts.
std::string WithLocale(std::string_view webBase, std::string_view beforeLocale,
                       std::string_view locale, std::string_view afterLocale) {
    if (!IsLinkLocale(locale))
        return {};
    std::string url(webBase);
    url += beforeLocale;
    url += locale;
    url += afterLocale;
    return url;
}

}  // namespace

bool IsLinkLocale(std::string_view locale) {
    // Up to 20 bytes, each an ASCII letter, digit or '-': "en-US" passes, while "en_US" and "" do
    // not.
    if (locale.empty() || locale.size() > 20)
        return false;
    for (const char c : locale) {
        if (!IsAsciiLetterOrDigit(c) && c != '-')
            return false;
    }
    return true;
}

// Takes no locale, so it never returns empty; a negative key prints with its '-'.
std::string DataServerUrl(std::string_view webBase, std::uint32_t sessionId, std::int32_t key) {
    return std::string(webBase) + "/DataServer/ds.dll?sid=" + std::to_string(sessionId) +
           "&key=" + std::to_string(key);
}

std::string ViewingLink(std::string_view webBase, std::uint32_t sessionId, std::int32_t key,
                        std::string_view locale) {
    if (!IsLinkLocale(locale))
        return {};
    return messenger::ViewingUrl(webBase, sessionId, key, locale);
}

std::string ApplicationListUrl(std::string_view webBase, std::string_view locale) {
    return WithLocale(
        webBase, "/webagent/plexon_control2.asp?brand=" + std::string(kBrand) + "&locale=", locale,
        "&showctrl=1&fullui=0");
}

std::string WelcomeUrl(std::string_view webBase, std::string_view locale) {
    return WithLocale(webBase, "/skype/message.asp?locale=", locale, "&um=5");
}

std::string UpdateUrl(std::string_view webBase, std::string_view locale, bool critical) {
    return WithLocale(webBase, "/skype/message.asp?locale=", locale, critical ? "&um=1" : "&um=0");
}

std::string HelpUrl(std::string_view webBase, std::string_view locale, bool withoutMessenger) {
    return WithLocale(webBase, "/skype/help.asp?locale=", locale,
                      withoutMessenger ? "#non_skype" : "");
}

std::string AnnotateUrl(std::string_view webBase, std::string_view locale) {
    return WithLocale(
        webBase, "/webagent/plexon_annotate.asp?brand=" + std::string(kBrand) + "&locale=", locale,
        "");
}

std::string PercentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes per input byte is the most any byte needs.
    out.reserve(text.size() * 3);
    for (const char c : text) {
        if (IsAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // The byte is taken unsigned so that a UTF-8 byte splits into two hex digits: "é"
            // (0xC3 0xA9) becomes "%C3%A9" and a space becomes "%20".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string MailtoLink(std::string_view subject, std::string_view body) {
    return "mailto:?subject=" + PercentEncoded(subject) + "&body=" + PercentEncoded(body);
}

}  // namespace plexon::companion::ozmio
