/*
 * Maps a fixed set of page addresses, matched in lower case, to single files of the canonical
 * root/ui folder, and serves anything below /webagent/ui/ by its decoded relative name. Both
 * routes end in ServeFileBelow, so the same name checks and in-folder rule hold.
 */
#include "dataserver/UiPages.h"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "dataserver/ProviderAccounts.h"  // LowerAscii

namespace plexon::ds {
namespace fs = std::filesystem;

namespace {

// The addresses the sharing program and its pages open, and the file each one shows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPages{{
    {"/webagent/plexon_control2.asp", "control.html"},
    {"/webagent/plexon_tray.asp", "tray.html"},
    {"/rc/rc_control.asp", "remote.html"},
    {"/webagent/annotate.html", "annotate.html"},
    {"/webagent/colorpicker.html", "colorpicker.html"},
}};

CStaticReply NotFound() {
    CStaticReply reply;
    reply.status = 404;
    reply.body = std::make_shared<const std::string>("Not Found");
    return reply;
}

}  // namespace

CUiPages::CUiPages(const fs::path& root) {
    if (root.empty())
        return;
    std::error_code ec;
    // Made canonical for ServeFileBelow's containment test; on failure m_folder stays empty and
    // each request is 404.
    fs::path folder = fs::canonical(root / "ui", ec);
    if (!ec && fs::is_directory(folder, ec))
        m_folder = std::move(folder);
}

std::string_view CUiPages::PageFile(std::string_view path) {
    for (const auto& [address, file] : kPages) {
        if (path == address)
            return file;
    }
    return {};
}

bool CUiPages::Handles(std::string_view path) {
    return !PageFile(path).empty() || path.starts_with(kUiFilesPrefix);
}

CStaticReply CUiPages::Serve(std::string_view target) const {
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    // The lower-case copy only chooses the route; the name under /webagent/ui/ is decoded from the
    // original path, so file names keep their case.
    const std::string lower = LowerAscii(path);
    const std::string_view page = PageFile(lower);
    if (!page.empty())
        return ServeFileBelow(m_folder, std::string(page));
    if (!lower.starts_with(kUiFilesPrefix))
        return NotFound();
    std::string relative;
    if (!PercentDecode(path.substr(kUiFilesPrefix.size()), relative)) {
        // A malformed escape or a decoded NUL is 400 rather than 404.
        CStaticReply reply = NotFound();
        reply.status = 400;
        reply.body = std::make_shared<const std::string>("Bad Request");
        return reply;
    }
    return ServeFileBelow(m_folder, relative);
}

}  // namespace plexon::ds
