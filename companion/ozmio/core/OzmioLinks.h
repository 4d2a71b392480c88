// The addresses Ozmio builds: the data server a share streams to, the link a contact opens to
// watch, the web pages it shows, and the mail that carries a link. Each returns an empty text
// when a locale is not a plain locale name (1 to 20 letters, digits or '-'), so nothing from a
// setting can change the rest of an address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plexon::companion::ozmio {

inline constexpr std::string_view kBrand = "Ozmio";

bool IsLinkLocale(std::string_view locale);

// "<base>/DataServer/ds.dll?sid=<id>&key=<key>"
std::string DataServerUrl(std::string_view webBase, std::uint32_t sessionId, std::int32_t key);
// "<base>/skype?s=<id>&k=<key>&l=<locale>"
std::string ViewingLink(std::string_view webBase, std::uint32_t sessionId, std::int32_t key,
                        std::string_view locale);
// "<base>/webagent/plexon_control2.asp?brand=Ozmio&locale=<locale>&showctrl=1&fullui=0"
std::string ApplicationListUrl(std::string_view webBase, std::string_view locale);
// "<base>/skype/message.asp?locale=<locale>&um=5"
std::string WelcomeUrl(std::string_view webBase, std::string_view locale);
// "<base>/skype/message.asp?locale=<locale>&um=1" for a critical update, else "&um=0"
std::string UpdateUrl(std::string_view webBase, std::string_view locale, bool critical);
// "<base>/skype/help.asp?locale=<locale>", with "#non_skype" for the page without a messenger
std::string HelpUrl(std::string_view webBase, std::string_view locale, bool withoutMessenger);
// "<base>/webagent/plexon_annotate.asp?brand=Ozmio&locale=<locale>"
std::string AnnotateUrl(std::string_view webBase, std::string_view locale);

// Every byte outside the unreserved characters (letters, digits, '-', '.', '_', '~') as "%XX".
std::string PercentEncoded(std::string_view text);
// "mailto:?subject=<subject>&body=<body>", both percent-encoded (UTF-8 bytes).
std::string MailtoLink(std::string_view subject, std::string_view body);

}  // namespace plexon::companion::ozmio
