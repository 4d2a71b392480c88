// plexon-register: runs a library's self-registration (DllRegisterServer) or its removal
// (DllUnregisterServer), which write or remove its classes under HKEY_CLASSES_ROOT in the
// settings store.
#include <dlfcn.h>
#include <getopt.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "apps/common/CommandLine.h"
#include "platform/Registry.h"
#include "platform/com/Registration.h"

namespace {

using namespace platform::com;

constexpr const char* kUsage =
    "Usage: plexon-register [--unregister] LIBRARY\n"
    "Registers the classes of a library (such as libplexon.so, libplexonui.so or\n"
    "libqvversioncheck.so) in the settings store, so that programs and pages create them by\n"
    "name; with --unregister removes them again. The settings folder is $PLEXON_SETTINGS_DIR,\n"
    "else $XDG_CONFIG_HOME/plexon.\n"
    "  --unregister  remove the library's classes instead\n"
    "  --help        this text\n"
    "Exit code: 0 done, 1 the library could not be loaded or its registration failed, 2 bad\n"
    "usage.\n";

// Adds the program name and a newline, so each diagnostic is a single line on standard error.
void Complain(const std::string& line) {
    std::fputs(("plexon-register: " + line + "\n").c_str(), stderr);
}

std::string HexStatus(HRESULT hr) {
    char text[16];
    // The cast prints the HRESULT's bit pattern rather than a signed number, so an hr of -1 prints
    // as 0xFFFFFFFF; the 16-byte buffer holds those 10 characters and the terminator.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // Option values start at 1, away from getopt_long's -1 end marker and the '?' it returns for
    // an unknown option.
    enum { kUnregister = 1, kHelp };
    static const option longOptions[] = {
        {"unregister", no_argument, nullptr, kUnregister},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    bool unregister = false;
    // Silences getopt's own messages, so the single line built by UsageError is the only one
    // printed.
    opterr = 0;
    for (;;) {
        // The empty short-option string means only the long forms are accepted.
        const int opt = getopt_long(argc, argv, "", longOptions, nullptr);
        if (opt == -1)
            break;
        if (opt == kUnregister) {
            unregister = true;
        } else if (opt == kHelp) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            Complain(plexon::apps::UsageError(opt, longOptions, argv, ""));
            return 2;
        }
    }
    // Exactly one word must remain after the options; zero or two or more is a usage error with
    // exit code 2.
    if (argc - optind != 1) {
        Complain("give exactly one LIBRARY (see --help)");
        return 2;
    }

    // The registration records the library's full path; load it by that path.
    std::error_code error;
    // canonical fails when the path does not exist, which is reported with exit code 1 rather than
    // as bad usage.
    const auto library = std::filesystem::canonical(argv[optind], error);
    if (error) {
        Complain(std::string("no such library: ") + argv[optind]);
        return 1;
    }
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here and not
    // part-way through the registration.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        Complain("cannot load " + library.string() + ": " + (why ? why : "unknown error"));
        return 1;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    // Both entry points are called through the DllRegisterServerFn type, so one cast serves either
    // direction.
    const auto run = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, entry));
    if (!run) {
        Complain(library.string() + " has no " + entry + ": it is not a control library");
        return 1;
    }
    // The library stays loaded until the program ends a moment later: its static objects go
    // with the process rather than half-way through the leak check at exit.
    const HRESULT hr = run();
    // Only negative HRESULTs count as failures; a zero or positive status is reported as done.
    if (FAILED(hr)) {
        Complain(std::string(entry) + " of " + library.string() + " failed (" + HexStatus(hr) +
                 ")");
        return 1;
    }
    // Names the hive file of HKEY_CLASSES_ROOT, so the user sees where the entries were written or
    // removed.
    std::printf("%s %s in %s\n", unregister ? "unregistered" : "registered", library.c_str(),
                platform::HiveFile(platform::HKEY_CLASSES_ROOT).c_str());
    return 0;
}
