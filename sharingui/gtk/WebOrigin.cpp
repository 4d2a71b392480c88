#include "sharingui/gtk/WebOrigin.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace plexon::sharingui {
namespace {

std::string Lower(const char* text) {
    std::string s = text ? text : "";
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

int DefaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    return -1;
}

}  // namespace

bool WebOrigin::Parse(std::string_view url, WebOrigin& out) {
    const std::string text(url);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) {
        g_clear_error(&error);
        return false;
    }
    WebOrigin origin;
    origin.scheme = Lower(g_uri_get_scheme(uri));
    origin.host = Lower(g_uri_get_host(uri));
    origin.port = g_uri_get_port(uri);
    g_uri_unref(uri);
    // Addresses such as about:blank or mailto: have no host and so give no origin.
    if (origin.host.empty())
        return false;
    // g_uri_get_port gives -1 when no port is written; an unknown scheme keeps -1, and Text then
    // prints no port.
    if (origin.port < 0)
        origin.port = DefaultPort(origin.scheme);
    out = std::move(origin);
    return true;
}

std::string WebOrigin::Text() const {
    // Piece by piece: GCC 12 at -O3 takes "literal" + std::string for an overlapping copy.
    std::string text = scheme;
    text += "://";
    const bool bracketed = host.find(':') != std::string::npos;
    if (bracketed)
        text += '[';
    text += host;
    if (bracketed)
        text += ']';
    if (port >= 0 && port != DefaultPort(scheme)) {
        text += ':';
        text += std::to_string(port);
    }
    return text;
}

}  // namespace plexon::sharingui
