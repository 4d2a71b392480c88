/*
 * Finds the user's home, temporary and state folders from the environment, falling back to the
 * password database or fixed paths. StateFolder also creates each missing folder along its path.
 */
#include "platform/UserFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace platform {
namespace {

std::string NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string HomeFolder() {
    if (std::string home = NonEmptyEnv("HOME"); !home.empty())
        return home;
    passwd entry{};
    passwd* found = nullptr;
    // If the entry does not fit this buffer, getpwuid_r fails and the result is "/".
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::string TempFolder() {
    std::string folder = NonEmptyEnv("TMPDIR");
    if (folder.empty())
        folder = "/tmp";
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string StateFolder() {
    const std::string state = NonEmptyEnv("XDG_STATE_HOME");
    const std::filesystem::path folder =
        state.empty() ? std::filesystem::path(HomeFolder()) / ".local" / "state" / "plexon"
                      : std::filesystem::path(state) / "plexon";
    std::filesystem::path current;
    // Builds the path one part at a time: /home/u, then /home/u/.local, and so on. mkdir results
    // are not checked, so folders that already exist pass silently.
    for (const std::filesystem::path& part : folder) {
        current /= part;
        if (current != current.root_path())
            ::mkdir(current.c_str(), 0700);
    }
    return folder.string();
}

}  // namespace platform
