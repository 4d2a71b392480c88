// The companion's link to the messenger program over the session bus. The messenger owns
// com.Skype.API and answers Invoke(s) -> s on /com/Skype; it tells its client about events by
// calling Notify(s) on the client's /com/Skype/Client, addressed to the client's own connection.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "common/log/Logger.h"
#include "platform/dbus/DBusObject.h"
#include "platform/dbus/SessionBusConnection.h"
#include "sharingui/tray/GLibLoopThread.h"

namespace plexon::companion {

// What the connection reports. Every call comes on the connection's own thread (never on the
// caller's): implementations post the work to their own loop and return quickly. A callback
// must not destroy the connection.
class IMessengerTransportEvents {
public:
    virtual ~IMessengerTransportEvents() = default;
    // The messenger's name appeared on the bus.
    virtual void OnMessengerAvailable() = 0;
    // The messenger's name left the bus after it had been there (the disconnect case).
    virtual void OnMessengerGone() = 0;
    // Answer to Attach: kAttachSuccess, kAttachRefused or kAttachNotAvailable.
    virtual void OnAttachResult(int status) = 0;
    // A notification from the messenger, or the text of a reply to one of our calls.
    virtual void OnNotification(const std::string& text) = 0;
    // A command given to Send could not be delivered.
    virtual void OnSendFailed() = 0;
};

class CMessengerConnection : private platform::dbus::IDBusObjectCalls,
                             private platform::dbus::IBusNameWatch {
public:
    static constexpr const char* kMessengerName = "com.Skype.API";
    static constexpr const char* kMessengerPath = "/com/Skype";
    static constexpr const char* kMessengerInterface = "com.Skype.API";
    static constexpr const char* kClientPath = "/com/Skype/Client";
    static constexpr const char* kClientInterface = "com.Skype.API.Client";

    static constexpr int kAttachSuccess = 0;
    static constexpr int kAttachRefused = 2;
    static constexpr int kAttachNotAvailable = 3;

    // Longest text taken from the messenger or sent to it; longer text is dropped with a log
    // line.
    static constexpr std::size_t kMaxTextBytes = 64 * 1024;

    // Opens a session-bus connection of its own on a thread of its own, exports
    // /com/Skype/Client and starts watching com.Skype.API. Null, with one log line, without a
    // session bus.
    static std::unique_ptr<CMessengerConnection> Create(IMessengerTransportEvents& events,
                                                        CLogger& log);

    // Stops the thread (no callback runs after it returns), withdraws the object and closes the
    // bus. Calls still in flight are cancelled and report nothing.
    ~CMessengerConnection() override;
    CMessengerConnection(const CMessengerConnection&) = delete;
    CMessengerConnection& operator=(const CMessengerConnection&) = delete;

    // Sends Invoke("NAME <clientName>") and reports OnAttachResult: kAttachSuccess for "OK",
    // kAttachRefused for any other answer, kAttachNotAvailable when the messenger is not on
    // the bus or the call failed. A non-empty answer is then also handed to OnNotification.
    // Returns at once.
    void Attach(const std::string& clientName);

    // Sends Invoke(command) without waiting; a non-empty reply goes to OnNotification, a
    // failed call to OnSendFailed. An empty command is not sent; a command longer than
    // kMaxTextBytes, holding a zero byte or not UTF-8 is refused (log line, OnSendFailed).
    void Send(const std::string& command);

    // Whether com.Skype.API has an owner now, as last reported by the bus.
    bool MessengerOnBus() const;
    // False until the bus has said for the first time whether the messenger is there.
    bool MessengerStateKnown() const;
    // The process that owns com.Skype.API (the bus daemon's answer); 0 when none or unknown.
    // The messenger's windows are told apart from others' by it.
    unsigned long MessengerProcessId() const;
    // This connection's unique name on the bus, to which the messenger sends Notify.
    const std::string& UniqueName() const { return m_uniqueName; }

private:
    CMessengerConnection(IMessengerTransportEvents& events, CLogger& log);

    // On the loop thread.
    bool Open();
    void Close();
    void Invoke(const std::string& text, bool attach);
    void OnInvokeReply(GVariant* reply, const char* error, bool attach);
    void OnMethodCall(const gchar* sender, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation) override;
    void HandleNotify(const gchar* sender, GVariant* parameters, GDBusMethodInvocation* invocation);
    void SetOwner(std::string owner, unsigned long pid);
    unsigned long OwnerProcessId(const char* owner);
    bool TextFits(const char* text, std::size_t size, const char* what);

    void OnNameAppeared(const gchar* owner) override;
    void OnNameVanished() override;

    IMessengerTransportEvents& m_events;
    CLogger& m_log;

    // Loop thread only.
    platform::dbus::CSessionBusConnection m_bus;
    bool m_wasAvailable = false;
    std::string m_uniqueName;  // set by Open, before Create returns

    mutable std::mutex m_ownerMutex;
    std::string m_owner;  // unique name owning com.Skype.API; empty when none
    unsigned long m_ownerPid = 0;
    bool m_ownerKnown = false;

    // Destroyed first (its thread is already joined by then: the destructor stops it).
    sharingui::CGLibLoopThread m_loop;
};

}  // namespace plexon::companion
