/*
 * Masks secrets in text headed for a log. Session keys are masked anywhere in the text, named
 * query parameters only where a parameter begins, and user credentials only in the authority part
 * of a proxy URL.
 */
#include "common/http/KeyMask.h"

#include <algorithm>

namespace plexon::http {

// "key=" matches inside longer names too: "a?mykey=v&x=1" becomes "a?mykey=***&x=1".
std::string MaskSessionKey(std::string_view text) {
    constexpr std::string_view kKey = "key=";
    constexpr std::string_view kMask = "***";
    std::string masked;
    masked.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t found = text.find(kKey, pos);
        if (found == std::string_view::npos) {
            masked.append(text.substr(pos));
            return masked;
        }
        const std::size_t value = found + kKey.size();
        masked.append(text.substr(pos, value - pos));
        masked.append(kMask);
        // The terminator is copied on the next pass. With no terminator, everything after the mask
        // is dropped.
        const std::size_t end = text.find_first_of("&*#", value);
        if (end == std::string_view::npos)
            return masked;
        pos = end;
    }
}

// Names are matched only at the start of a parameter, so "cp=1" is kept while "?p=1&c=2" becomes
// "?p=***&c=***".
std::string MaskSecrets(std::string_view text) {
    static constexpr std::string_view kSecretNames[] = {"p=", "ps=", "c="};
    const std::string keyMasked = MaskSessionKey(text);
    const std::string_view in = keyMasked;
    std::string masked;
    masked.reserve(in.size());
    std::size_t pos = 0;
    while (pos < in.size()) {
        const bool parameterStart = pos == 0 || in[pos - 1] == '?' || in[pos - 1] == '&';
        bool secret = false;
        if (parameterStart) {
            for (const std::string_view name : kSecretNames) {
                if (in.substr(pos, name.size()) == name) {
                    masked.append(name);
                    masked.append("***");
                    // min turns npos into the end of the text, which ends the scan.
                    pos = std::min(in.find_first_of("&#", pos), in.size());
                    secret = true;
                    break;
                }
            }
        }
        if (!secret)
            masked += in[pos++];
    }
    return masked;
}

std::string MaskUrlCredentials(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t hostEnd = url.find_first_of("/?#", authority);
    const std::size_t at =
        url.substr(0, hostEnd == std::string_view::npos ? url.size() : hostEnd).rfind('@');
    if (at == std::string_view::npos || at < authority)
        return std::string(url);
    std::string masked(url.substr(0, authority));
    masked += "***";
    masked += url.substr(at);
    return masked;
}

}  // namespace plexon::http
