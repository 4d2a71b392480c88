#include "common/http/KeyMask.h"

namespace plexon::http {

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
        const std::size_t end = text.find_first_of("&*#", value);
        if (end == std::string_view::npos)
            return masked;
        pos = end;
    }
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
