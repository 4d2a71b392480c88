/*
 * Serves read-only files from one canonical folder. Serve drops the query and fragment, redirects
 * the bare "/view" to "/view/", percent-decodes the rest and adds index.html to folder paths.
 * ServeFileBelow then checks each name, resolves links, and reads the file whole only when it lies
 * inside the folder, is a regular file and fits kMaxStaticFile. FindWebRoot chooses the root that
 * the constructor is given.
 */
#include "dataserver/StaticFiles.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "common/text/HexDigit.h"

#ifndef PLEXON_WEB_INSTALL_DIR
#define PLEXON_WEB_INSTALL_DIR "/usr/local/share/plexon/web"
#endif

namespace plexon::ds {
namespace fs = std::filesystem;

namespace {

using text::HexDigitValue;

CStaticReply PlainReply(int status, const char* text) {
    CStaticReply reply;
    reply.status = status;
    reply.body = std::make_shared<const std::string>(text);
    return reply;
}

// True when inside is folder itself or lies below it (both canonical).
bool IsWithin(const fs::path& folder, const fs::path& inside) {
    // Compares whole path elements, not characters: folder /w/view holds /w/view/a.js, but
    // /w/viewer fails because "viewer" differs from "view", where a string prefix test would pass
    // it.
    auto f = folder.begin();
    auto i = inside.begin();
    for (; f != folder.end(); ++f, ++i) {
        if (i == inside.end() || *f != *i)
            return false;
    }
    return true;
}

// Splits a decoded relative path into its names; false for anything that could leave the
// folder or name something hidden: "..", ".", empty names (so no absolute path), names that
// begin with a dot, back slashes and control characters.
bool SafeNames(const std::string& relative, std::vector<std::string>& names) {
    std::size_t start = 0;
    // Using <= lets a trailing slash produce one more, empty name, so "a/" is refused just as
    // "a//b" and "/a" are.
    while (start <= relative.size()) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string::npos ? relative.size() : slash;
        const std::string name = relative.substr(start, end - start);
        if (name.empty() || name.front() == '.')
            return false;
        for (const char c : name) {
            // Colons are refused as well as back slashes and control characters.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\' || c == ':')
                return false;
        }
        names.push_back(name);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return !names.empty();
}

}  // namespace

bool PercentDecode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // An escape needs two characters after the percent sign: in "a%41" (size 4) i is 1 and
            // 3 < 4, giving "A"; a final "%4" fails.
            if (i + 2 >= in.size())
                return false;
            const int high = HexDigitValue(in[i + 1]);
            const int low = HexDigitValue(in[i + 2]);
            if (high < 0 || low < 0)
                return false;
            // Decoding comes before SafeNames, so "%2e%2e" becomes ".." and "%2F" becomes a
            // separator, and both meet the same name checks as plain text.
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // A NUL is refused whether written plainly or as %00.
        if (c == '\0')
            return false;
        out += c;
    }
    return true;
}

CStaticFiles::CStaticFiles(fs::path root) {
    if (root.empty())
        return;
    std::error_code ec;
    // The folder is made canonical because IsWithin compares it against canonical file paths; on
    // any error m_folder stays empty and every file is 404.
    fs::path folder = fs::canonical(root / "view", ec);
    if (!ec && fs::is_directory(folder, ec))
        m_folder = std::move(folder);
}

bool CStaticFiles::Handles(std::string_view path) {
    return path == kViewPrefix.substr(0, kViewPrefix.size() - 1) || path.starts_with(kViewPrefix);
}

std::string CStaticFiles::ContentTypeOf(const fs::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".html")
        return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs")
        return "text/javascript; charset=utf-8";
    if (ext == ".css")
        return "text/css; charset=utf-8";
    if (ext == ".json")
        return "application/json";
    if (ext == ".svg")
        return "image/svg+xml";
    if (ext == ".png")
        return "image/png";
    if (ext == ".ico")
        return "image/x-icon";
    if (ext == ".txt")
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

CStaticReply CStaticFiles::Serve(std::string_view target) const {
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (!Handles(path))
        return PlainReply(404, "Not Found");
    // Handles has passed, so only "/view" itself is shorter; the redirect makes relative links in
    // index.html resolve below /view/.
    if (path.size() < kViewPrefix.size()) {
        CStaticReply reply = PlainReply(301, "Moved Permanently");
        reply.location = std::string(kViewPrefix);
        return reply;
    }
    std::string relative;
    if (!PercentDecode(path.substr(kViewPrefix.size()), relative))
        return PlainReply(400, "Bad Request");
    if (relative.empty() || relative.back() == '/')
        relative += "index.html";
    return ServeFileBelow(m_folder, relative);
}

CStaticReply ServeFileBelow(const fs::path& folder, const std::string& relative) {
    std::vector<std::string> names;
    if (!SafeNames(relative, names))
        return PlainReply(403, "Forbidden");
    if (folder.empty())
        return PlainReply(404, "Not Found");

    fs::path file = folder;
    for (const auto& name : names)
        file /= name;
    // Links are followed, but what they lead to must still lie inside the folder.
    std::error_code ec;
    // canonical follows links and fails for a missing file, and both of those cases give 404.
    const fs::path resolved = fs::canonical(file, ec);
    if (ec || !IsWithin(folder, resolved) || !fs::is_regular_file(resolved, ec))
        return PlainReply(404, "Not Found");
    const auto size = fs::file_size(resolved, ec);
    if (ec || size > kMaxStaticFile)
        return PlainReply(404, "Not Found");

    std::ifstream in(resolved, std::ios::binary);
    // The buffer is sized from file_size; a file that has shrunk since makes the read fail, and
    // that is 404 too.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        return PlainReply(404, "Not Found");
    CStaticReply reply;
    reply.status = 200;
    reply.contentType = CStaticFiles::ContentTypeOf(resolved);
    // The page and its modules change with the program: the browser asks again every time.
    reply.cacheControl = "no-cache";
    reply.body = std::make_shared<const std::string>(std::move(bytes));
    return reply;
}

fs::path FindWebRoot(const std::string& given) {
    if (!given.empty())
        return fs::path(given);
    std::error_code ec;
    std::vector<fs::path> candidates;
    // The folder beside the program is tried only where /proc/self/exe can be read; otherwise the
    // install folder is the only candidate.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        candidates.push_back(program.parent_path() / "web");
    candidates.emplace_back(PLEXON_WEB_INSTALL_DIR);
    for (const auto& candidate : candidates) {
        // An error here only makes the test false, so the loop goes on to the next candidate.
        if (fs::is_regular_file(candidate / "view" / "index.html", ec))
            return candidate;
    }
    return {};
}

}  // namespace plexon::ds
