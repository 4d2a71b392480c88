/*
 * Turns version texts into three numbers and orders them, logs how the web service's version
 * compares with the program's, and reads the CRITICAL flag's value. CompareVersions parses both
 * sides with Parts and decides at the first part that differs, and WebHasNewerVersion is its
 * logging caller.
 */
#include "companion/VersionCheck.h"

#include <array>
#include <string>

namespace plexon::companion {
namespace {

// Each of the three parts is the text up to the next '.', worth its leading digits, and parts past
// the end of the text stay 0. For example, "2.0.R5" gives {2, 0, 0} and "2.1" gives {2, 1, 0}.
std::array<unsigned long, 3> Parts(std::string_view version) {
    std::array<unsigned long, 3> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dot = version.find('.');
        const std::string_view part = version.substr(0, dot);
        unsigned long value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9')
                break;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 1000000000ul)
                break;  // far past any real version: stop before it could wrap
        }
        parts[i] = value;
        version = dot == std::string_view::npos ? std::string_view{} : version.substr(dot + 1);
    }
    return parts;
}

}  // namespace

int CompareVersions(std::string_view web, std::string_view own) {
    const auto a = Parts(web);
    const auto b = Parts(own);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

bool WebHasNewerVersion(std::string_view web, CLogger& log) {
    const std::string webText(web);
    log.Log1("Version from the Web:%s     Version of plugin:%s \n", webText.c_str(),
             kProgramVersion);
    const int order = CompareVersions(web, kProgramVersion);
    if (order == 0)
        log.Log1("Same version on the web\n");
    else if (order > 0)
        log.Log1("Newer version on the web available\n");
    else
        log.Log1("Older version on the web\n");
    return order > 0;
}

bool IsCriticalValue(std::string_view value) {
    static constexpr std::string_view kFalse = "false";
    if (value.size() > kFalse.size())
        return true;
    // A value longer than "false" cannot be a prefix of it, so it is critical; this check also
    // keeps kFalse[i] in range below.
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kFalse[i])
            return true;
    }
    return false;
}

}  // namespace plexon::companion
