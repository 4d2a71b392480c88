/*
 * Loads the presenter's per-user settings from the registry key, saves the bandwidth slider back
 * to it, and splits a start argument string into URL, session id and key. Read only overwrites a
 * field when its DWORD value is present, so defaults set in the header survive missing values. The
 * slider is stored one above its position, and the read and write functions must keep that offset
 * matched.
 */
#include "engine/capture/ControllerSettings.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/Registry.h"

namespace plexon::capture {

namespace {

// Only the text side is lowered to ASCII lowercase, so the prefix must already be lowercase;
// "Server=" then matches "server=".
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (a != prefix[i])
            return false;
    }
    return true;
}

// Leading decimal digits with an optional sign; 0 when there are none or they overflow.
int ParseDecimal(std::string_view text) {
    int value = 0;
    const char* begin = text.data();
    // std::from_chars accepts a leading '-' but not '+', so a '+' is stepped over by hand: "+12"
    // gives 12.
    if (!text.empty() && text[0] == '+')
        ++begin;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    return error == std::errc() ? value : 0;
}

}  // namespace

int SliderPositionFromValue(DWORD value) {
    // Subtracting in long long keeps a stored 0 from wrapping; 0 gives 0, 2 gives 1, and 7 gives
    // 2.
    const long long position = static_cast<long long>(value) - 1;
    return static_cast<int>(std::clamp<long long>(position, 0, 2));
}

void ControllerSettings::Read() {
    const auto key = platform::CRegKey::Open(platform::HKEY_CURRENT_USER, kSettingsKey);
    if (!key)
        return;
    auto flag = [&](const char* name, bool& out) {
        if (const auto v = key->QueryDword(name))
            out = *v != 0;
    };
    if (const auto v = key->QueryDword("BandwidthSlider"))
        bandwidthSlider = SliderPositionFromValue(*v);
    flag("DynamicColorMap", dynamicColorMap);
    flag("WantMirrorDriver", wantMirrorDriver);
    flag("HideCursor", hideCursor);
    // A level above 9 is ignored, so the current level stays.
    if (const auto v = key->QueryDword("CompressionLevel"); v && *v <= 9)
        compressionLevel = static_cast<int>(*v);
    flag("PollForChanges", pollForChanges);
    if (const auto v = key->QueryDword("PollInterval"))
        pollIntervalSeconds = *v;
    flag("PollOnly", pollOnly);
    flag("P2P", peerToPeer);
    if (const auto v = key->QueryDword("BandwidthLimit"))
        bandwidthLimit = *v > 0 && *v < 300 ? 300 : *v;
}

bool WriteBandwidthSlider(int position, CLogger& log) {
    auto key = platform::CRegKey::Open(platform::HKEY_CURRENT_USER, kSettingsKey);
    if (!key)
        key = platform::CRegKey::Create(platform::HKEY_CURRENT_USER, kSettingsKey);
    if (!key || !key->SetDword("BandwidthSlider", static_cast<DWORD>(position + 1))) {
        log.Log1("Could not write BandwidthSlider\n");
        return false;
    }
    return true;
}

StartArguments ParseStartArguments(std::string_view arguments) {
    StartArguments result;
    bool first = true;
    std::size_t at = 0;
    while (at <= arguments.size()) {
        const std::size_t end = std::min(arguments.find_first_of("?&", at), arguments.size());
        const std::string_view token = arguments.substr(at, end - at);
        if (StartsWithNoCase(token, "server=")) {
            // Named by older hosts; the URL already says where the server is.
        } else if (token.starts_with("sid=")) {
            result.sessionId = ParseDecimal(token.substr(4));
        } else if (token.starts_with("key=")) {
            result.key = token.substr(4);
        } else {
            result.url += token;
            result.url += first ? '?' : '&';
            first = false;
        }
        at = end + 1;
    }
    if (!result.url.empty() && result.url.back() == '&')
        result.url.pop_back();
    if (!result.url.empty() && result.url.back() == '?')
        result.url.pop_back();
    return result;
}

}  // namespace plexon::capture
