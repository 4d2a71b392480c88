// plexon-fake-messenger's bus side: owns com.Skype.API on the session bus, answers Invoke(s)
// on /com/Skype from its script, records every command it is given and calls Notify(s) on the
// attached client's /com/Skype/Client on request.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "companion/messenger/dbus/FakeMessengerScript.h"
#include "platform/dbus/GLibHandles.h"
#include "sharingui/tray/GLibLoopThread.h"

namespace plexon::companion {

class CFakeMessenger {
public:
    // Longest command taken; longer ones are answered with a D-Bus error.
    static constexpr std::size_t kMaxCommandBytes = 64 * 1024;

    // Connects to the session bus, exports /com/Skype and takes com.Skype.API. recordPath may
    // be empty (nothing recorded). Null with the reason in error on failure.
    static std::unique_ptr<CFakeMessenger> Create(CFakeMessengerScript script,
                                                  const std::string& recordPath,
                                                  std::string& error);
    ~CFakeMessenger();  // gives the name back and closes the bus
    CFakeMessenger(const CFakeMessenger&) = delete;
    CFakeMessenger& operator=(const CFakeMessenger&) = delete;

    // Calls Notify(text) on the client that attached last; false (with the reason in error)
    // without one or when the call failed.
    bool Notify(const std::string& text, std::string& error);

private:
    explicit CFakeMessenger(CFakeMessengerScript script);

    // On the loop thread.
    bool Open(const std::string& recordPath, std::string& error);
    void Close();
    void HandleInvoke(const gchar* sender, GVariant* parameters, GDBusMethodInvocation* invocation);
    void Record(const std::string& command);

    static void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
    static void OnUserDataReleased(gpointer self);

    CFakeMessengerScript m_script;  // loop thread only
    std::FILE* m_record = nullptr;
    platform::dbus::GObjectPtr<GDBusConnection> m_connection;
    platform::dbus::GDBusNodeInfoPtr m_nodeInfo;
    guint m_objectId = 0;
    int m_heldByGDBus = 0;
    std::string m_client;  // unique name of the client that attached last

    sharingui::CGLibLoopThread m_loop;  // destroyed first; joined by the destructor
};

}  // namespace plexon::companion
