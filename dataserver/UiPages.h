// The sharing UI's default pages: files under a web root's ui/ folder, served at the fixed
// addresses the sharing program opens (each names one page, whatever its query says) and at
// /webagent/ui/ for the pages' modules and style sheet. Only files inside ui/ are ever opened.
#pragma once

#include <filesystem>
#include <string_view>

#include "dataserver/StaticFiles.h"

namespace plexon::ds {

inline constexpr std::string_view kUiFilesPrefix = "/webagent/ui/";

class CUiPages {
public:
    // root holds ui/; an empty root or one without ui/ serves nothing (every page is 404).
    explicit CUiPages(const std::filesystem::path& root);

    // True for the page addresses and everything under /webagent/ui/; path is lower-case.
    static bool Handles(std::string_view path);

    // The file named by the path of target (query and fragment ignored; the page addresses
    // match without regard to case, file names below /webagent/ui/ keep theirs).
    CStaticReply Serve(std::string_view target) const;

    // The file of ui/ a page address names; empty for other paths. path is lower-case.
    static std::string_view PageFile(std::string_view path);

private:
    std::filesystem::path m_folder;  // canonical root/ui, empty when missing
};

}  // namespace plexon::ds
