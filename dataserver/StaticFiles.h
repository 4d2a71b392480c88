// The browser viewer's pages: files under a web root's view/ folder, served at /view/. Only the
// file's resolved path inside that folder is ever opened; anything else is refused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace plexon::ds {

inline constexpr std::string_view kViewPrefix = "/view/";
inline constexpr std::size_t kMaxStaticFile = 8 * 1024 * 1024;

struct CStaticReply {
    int status = 404;
    std::string contentType = "text/plain";
    std::string cacheControl = "no-cache, no-store";
    std::string location;  // set with a redirect
    std::shared_ptr<const std::string> body;
};

class CStaticFiles {
public:
    // root holds view/; an empty root serves nothing (every page is 404).
    explicit CStaticFiles(std::filesystem::path root);

    // True for the paths this class answers: "/view" and everything under "/view/".
    static bool Handles(std::string_view path);

    // The reply to a GET of target (path, query and fragment as the request line has them).
    CStaticReply Serve(std::string_view target) const;

    static std::string ContentTypeOf(const std::filesystem::path& file);

private:
    std::filesystem::path m_folder;  // canonical root/view, empty when missing
};

// The file at relative (a decoded path of "/"-separated names) inside the canonical folder:
// 403 for a name that could leave it or is hidden, 404 when missing, outside after links or too
// big, else 200 with the file's type.
CStaticReply ServeFileBelow(const std::filesystem::path& folder, const std::string& relative);

// Decodes %XX escapes; false for a malformed escape or a decoded NUL.
bool PercentDecode(std::string_view in, std::string& out);

// The web root a program uses: the given folder, else "web" beside the program, else the
// install prefix's share/plexon/web; empty when none holds view/index.html.
std::filesystem::path FindWebRoot(const std::string& given);

}  // namespace plexon::ds
