// One Ozmio per desktop session: the first start owns the application id on the session bus
// (the primary instance); a later start hands its command line (a link such as
// "ozmio:?sid=5&key=7") to the primary and exits with the primary's answer. A program that
// owns the id but does not answer within kProbeTimeoutMs is an older Ozmio: the new start
// says so and exits. Without a session bus Ozmio runs on its own.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/log/Logger.h"

namespace plexon::ozmio {

inline constexpr const char* kOzmioVersion = "2.0.R5";
inline constexpr const char* kOzmioApplicationId = "com.quorvane.Ozmio";
inline constexpr const char* kOzmioObjectPath = "/com/quorvane/Ozmio";
// How long a running Ozmio has to answer before it is taken for an older, incompatible one.
inline constexpr int kProbeTimeoutMs = 200;
// Longer arguments are refused, both on this command line and from another instance.
inline constexpr std::size_t kMaxLinkBytes = 4096;

// Exit codes besides the primary's own answer.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitOldVersion = 3;

// What the primary instance reports to the program's main window.
class IOzmioInstanceEvents {
public:
    virtual ~IOzmioInstanceEvents() = default;
    // A link from this start's command line or from a later start's.
    virtual void OnLink(std::string link) = 0;
    // A start without a link (the main window should come forward).
    virtual void OnActivate() = 0;
    // The primary instance is registered and its main loop runs.
    virtual void OnStarted() {}
};

// The arguments as written to the log: the value of every "key=" parameter is masked, since it
// is a session key.
std::string MaskSessionKeys(std::string_view arguments);

class COzmioInstance {
public:
    COzmioInstance(CLogger& log, IOzmioInstanceEvents& events);
    ~COzmioInstance();
    COzmioInstance(const COzmioInstance&) = delete;
    COzmioInstance& operator=(const COzmioInstance&) = delete;

    // Becomes the primary instance and runs until Quit (or SIGTERM/SIGINT), or hands link to the
    // running one. Returns the process's exit code.
    int Run(const char* programName, const std::optional<std::string>& link);
    // Ends the primary's main loop; from the main thread.
    void Quit();

private:
    enum class RunningInstance { None, Current, Old };
    RunningInstance CheckForRunningInstance(GDBusConnection* bus);
    int RunPrimary(int argc, char** argv);
    int HandOver(int argc, char** argv, const std::optional<std::string>& link);
    int OnCommandLine(GApplicationCommandLine* commandLine);

    static int CommandLineThunk(GApplication*, GApplicationCommandLine* commandLine, gpointer self);
    static gboolean StartedThunk(gpointer self);
    static gboolean QuitThunk(gpointer self);

    CLogger& m_log;
    IOzmioInstanceEvents& m_events;
    GtkApplication* m_app = nullptr;  // owned while Run runs
};

}  // namespace plexon::ozmio
