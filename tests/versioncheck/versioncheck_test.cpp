// CheckDLL over the settings store, and the plexon-register and plexon-versioncheck programs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/com/Registration.h"
#include "tests/unit/TestSupport.h"
#include "versioncheck/VersionCheck.h"

// posix_spawn takes the environment explicitly, and passing environ gives the child the test's
// variables, including the settings directory set by the fixture.
extern char** environ;

namespace plexon::versioncheck {
namespace {

using namespace plexon::test;
using namespace platform::com;

// These library paths come from build definitions; the no-version library exports no
// get_fileversion.
const std::filesystem::path kControlLibrary = PLEXON_CONTROL_LIBRARY;
const std::filesystem::path kCheckerLibrary = PLEXON_CHECKER_LIBRARY;
const std::filesystem::path kNoVersionLibrary = PLEXON_NO_VERSION_LIBRARY;

// Returns whether any line of this process's memory map names the library's canonical path, which
// lets tests check that a library was unloaded. canonical throws if the file does not exist.
bool Mapped(const std::filesystem::path& library) {
    std::ifstream maps("/proc/self/maps");
    const std::string name = std::filesystem::canonical(library).string();
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

// The library is loaded, its DllRegisterServer is run, and the library is closed again. Returns
// E_FAIL when the load or the symbol lookup fails, otherwise the entry point's own result.
HRESULT Register(const std::filesystem::path& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return E_FAIL;
    const auto entry = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, "DllRegisterServer"));
    const HRESULT hr = entry ? entry() : E_FAIL;
    ::dlclose(handle);
    return hr;
}

struct ProgramResult {
    int exitCode = -1;
    std::string out;
};

// Runs a program with the test's environment and reads its standard output.
ProgramResult RunProgram(const std::vector<std::string>& args) {
    ProgramResult result;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the pipe's write end, and the child's copy of the read
    // end is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] is used as the path itself, with no PATH search, so callers pass full program paths.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        // All output is read before waitpid, so a child that writes more than the pipe holds
        // cannot block forever.
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            result.out.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        // exitCode stays −1 when the spawn fails or the child ends by a signal.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipeFds[0]);
    return result;
}

// The ProgId is PlexonTest.<name>.1, with PlexonTest.<name> as the version-independent form the
// tests look up.
ClassRegistration TestClass(const char* clsid, const char* name) {
    ClassRegistration reg;
    reg.clsid = clsid;
    reg.description = name;
    reg.progId = std::string("PlexonTest.") + name + ".1";
    reg.versionIndependentProgId = std::string("PlexonTest.") + name;
    return reg;
}

// Each test gets a fresh settings directory through PLEXON_SETTINGS_DIR, so registrations never
// carry over. The directory member comes first because the environment setting reads its path.
class VersionCheckTest : public ::testing::Test {
protected:
    ScopedTempDir settingsDir;
    ScopedEnv settingsEnv{"PLEXON_SETTINGS_DIR", settingsDir.Path().string()};
};

TEST_F(VersionCheckTest, ARegisteredControlLibraryAnswersItsVersion) {
    ASSERT_EQ(Register(kControlLibrary), S_OK);
    EXPECT_EQ(CheckDll("QV_Share.QVCapture"), "7.2.R5");
    EXPECT_EQ(CheckDll("QV_Share.QVViewer.7"), "7.2.R5");
    // Answering the version leaves the control library unmapped afterwards.
    EXPECT_FALSE(Mapped(kControlLibrary));
}

TEST_F(VersionCheckTest, EveryFailureAnswersUnknown) {
    ASSERT_EQ(Register(kControlLibrary), S_OK);
    // A class whose library path is relative, and one whose library is gone.
    const auto relative = TestClass("{11111111-2222-3333-4444-555555555555}", "Relative");
    ASSERT_TRUE(RegisterClass(relative, "libplexon.so"));
    const auto missing = TestClass("{11111111-2222-3333-4444-555555555556}", "Missing");
    ASSERT_TRUE(RegisterClass(missing, settingsDir.Path() / "libgone.so"));
    // Each of these names must fail: unregistered, empty, key paths rather than ProgIds, a
    // relative library path and a library that is gone.
    for (const char* name : {"Not.Registered", "", "QV_Share.QVCapture\\CurVer", "CLSID",
                             "PlexonTest.Relative", "PlexonTest.Missing"}) {
        EXPECT_EQ(CheckDll(name), "unknown") << name;
    }
}

TEST_F(VersionCheckTest, ALibraryWithoutGetFileVersionAnswersUnknownAndIsUnloaded) {
    const auto reg = TestClass("{0D7F3B57-5E1C-4E0F-9C36-8E0C4B1B7A11}", "NoVersion");
    ASSERT_TRUE(RegisterClass(reg, std::filesystem::canonical(kNoVersionLibrary)));
    // The library is not loaded before the check, so its absence afterwards shows that the check
    // unloaded it.
    ASSERT_FALSE(Mapped(kNoVersionLibrary));
    EXPECT_EQ(CheckDll("PlexonTest.NoVersion"), "unknown");
    EXPECT_FALSE(Mapped(kNoVersionLibrary));
}

TEST_F(VersionCheckTest, TheCheckerIsCreatedByProgIdAndAnswersThroughDispatch) {
    ASSERT_EQ(Register(kCheckerLibrary), S_OK);
    ASSERT_EQ(Register(kControlLibrary), S_OK);
    const std::string classKey = "CLSID\\{D2C5D15F-09CF-48E9-8726-059432BE6466}";
    const auto key = platform::CRegKey::Open(platform::HKEY_CLASSES_ROOT, classKey);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->QueryString(""), "Application Sharing Version Checker");
    EXPECT_EQ(platform::CRegKey::Open(platform::HKEY_CLASSES_ROOT, classKey + "\\TypeLib")
                  ->QueryString(""),
              "{16A93130-4A89-45AA-AD03-F2371DD0C16B}");
    EXPECT_EQ(platform::CRegKey::Open(platform::HKEY_CLASSES_ROOT, "QVVersionCheck.Checker\\CurVer")
                  ->QueryString(""),
              "QVVersionCheck.Checker.1");

    HRESULT hr = E_FAIL;
    // The checker is created by its version-independent ProgId, and the creation result is
    // reported in hr.
    auto created = CreateInstance("QVVersionCheck.Checker", hr);
    ASSERT_TRUE(created);
    auto checker = created->object.As<IChecker>(IID_IChecker);
    ASSERT_TRUE(checker);
    std::string version;
    EXPECT_EQ(checker->CheckDLL("QV_Share.QVCapture", &version), S_OK);
    EXPECT_EQ(version, "7.2.R5");
    Variant answer;
    // Through dispatch, an unknown name still returns S_OK; the failure shows only in the answer
    // text.
    EXPECT_EQ(checker->Invoke(kCheckDllId, DISPATCH_METHOD,
                              DispParams::InOrder({Variant::Text("Nothing.Here")}), &answer),
              S_OK);
    EXPECT_EQ(answer, Variant::Text("unknown"));
}

TEST_F(VersionCheckTest, TheProgramsRegisterCheckAndUnregister) {
    struct Step {
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // a piece of standard output
    };
    const std::string control = std::filesystem::canonical(kControlLibrary).string();
    // The steps depend on their order: the check fails before registration, succeeds after it, and
    // fails again after unregistering. Exit 1 marks a failed registration or an unknown answer,
    // and exit 2 a missing argument.
    const std::vector<Step> steps = {
        {{PLEXON_VERSIONCHECK_EXE, "QV_Share.QVCapture"}, 1, "unknown\n"},
        {{PLEXON_REGISTER_EXE, control}, 0, "registered " + control},
        {{PLEXON_VERSIONCHECK_EXE, "QV_Share.QVCapture"}, 0, "7.2.R5\n"},
        {{PLEXON_REGISTER_EXE, "--unregister", control}, 0, "unregistered " + control},
        {{PLEXON_VERSIONCHECK_EXE, "QV_Share.QVCapture"}, 1, "unknown\n"},
        {{PLEXON_REGISTER_EXE, kNoVersionLibrary.string()}, 1, ""},
        {{PLEXON_REGISTER_EXE, (settingsDir.Path() / "none.so").string()}, 1, ""},
        {{PLEXON_REGISTER_EXE}, 2, ""},
        {{PLEXON_REGISTER_EXE, "--help"}, 0, "Usage: plexon-register"},
        {{PLEXON_VERSIONCHECK_EXE}, 2, ""},
        {{PLEXON_VERSIONCHECK_EXE, "--help"}, 0, "Usage: plexon-versioncheck"},
    };
    for (const Step& step : steps) {
        std::string shown;
        for (const auto& a : step.args)
            shown += a + " ";
        const auto result = RunProgram(step.args);
        EXPECT_EQ(result.exitCode, step.exitCode) << shown;
        // An empty expected piece means standard output must be empty.
        if (step.out.empty())
            EXPECT_EQ(result.out, "") << shown;
        else
            EXPECT_NE(result.out.find(step.out), std::string::npos) << shown << result.out;
    }
}

}  // namespace
}  // namespace plexon::versioncheck
