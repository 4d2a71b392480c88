/*
 * Serves a scripted messenger on the session bus from its own GLib loop thread. Create starts that
 * thread and runs Open through it: Open opens the record file, exports the Invoke method at the
 * messenger path and takes the messenger name. The destructor runs Close through the loop. Close
 * unregisters the object, waits for GDBus to release its user data, then closes the bus and the
 * record. Each Invoke is recorded and answered by the script and may set m_client, the target of
 * later Notify calls.
 */
#include "companion/messenger/dbus/FakeMessenger.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "companion/messenger/dbus/MessengerConnection.h"

namespace plexon::companion {
namespace {

using platform::dbus::GErrorOut;
using platform::dbus::GVariantPtr;

constexpr int kBusCallTimeoutMs = 10000;
constexpr unsigned kTeardownBoundMs = 5000;
constexpr guint32 kNameFlagDoNotQueue = 4;  // RequestName: fail rather than wait in line
// Any other RequestName reply is reported as the name being taken.
constexpr guint32 kNameReplyPrimaryOwner = 1;

// One method taking a command string and returning a reply string; Open registers the node's first
// interface.
constexpr const char kIntrospection[] = R"XML(
<node>
  <interface name="com.Skype.API">
    <method name="Invoke">
      <arg name="command" type="s" direction="in"/>
      <arg name="reply" type="s" direction="out"/>
    </method>
  </interface>
</node>
)XML";

}  // namespace

std::unique_ptr<CFakeMessenger> CFakeMessenger::Create(CFakeMessengerScript script,
                                                       const std::string& recordPath,
                                                       std::string& error) {
    std::unique_ptr<CFakeMessenger> messenger(new CFakeMessenger(std::move(script)));
    messenger->m_loop.Start("fake-messenger");
    bool opened = false;
    // When Open fails, null is returned, and the destructor's Close copes with the partial setup:
    // the id stays 0 and the record null unless they were set.
    messenger->m_loop.Run([&] { opened = messenger->Open(recordPath, error); });
    if (!opened)
        return nullptr;
    return messenger;
}

CFakeMessenger::CFakeMessenger(CFakeMessengerScript script) : m_script(std::move(script)) {}

CFakeMessenger::~CFakeMessenger() {
    m_loop.Stop([this] { Close(); });
}

bool CFakeMessenger::Open(const std::string& recordPath, std::string& error) {
    if (!recordPath.empty()) {
        // The e flag opens the file close-on-exec, so spawned programs do not inherit it.
        m_record = std::fopen(recordPath.c_str(), "we");
        if (!m_record) {
            error = "cannot write " + recordPath + ": " + std::strerror(errno);
            return false;
        }
    }
    m_connection = platform::dbus::OpenSessionBus(error);
    if (!m_connection)
        return false;
    GErrorOut parseError;
    m_nodeInfo.reset(g_dbus_node_info_new_for_xml(kIntrospection, &parseError));
    if (!m_nodeInfo) {
        error = parseError.Message();
        return false;
    }
    static const GDBusInterfaceVTable vtable = [] {
        // Only method_call is filled; the other entries stay null.
        GDBusInterfaceVTable table{};
        table.method_call = OnMethodCall;
        return table;
    }();
    GErrorOut registerError;
    m_objectId = g_dbus_connection_register_object(
        m_connection.get(), CMessengerConnection::kMessengerPath, m_nodeInfo->interfaces[0],
        &vtable, this, OnUserDataReleased, &registerError);
    if (m_objectId == 0) {
        error = registerError.Message();
        return false;
    }
    // Counts the pending OnUserDataReleased call; Close waits for it to bring the count back to
    // zero before the connection goes.
    ++m_heldByGDBus;

    GErrorOut callError;
    // With do-not-queue, a name already owned fails at once instead of leaving this process
    // waiting in line for it.
    GVariantPtr reply(g_dbus_connection_call_sync(
        m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName",
        g_variant_new("(su)", CMessengerConnection::kMessengerName, kNameFlagDoNotQueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &callError));
    if (!reply) {
        error = callError.Message();
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    if (result != kNameReplyPrimaryOwner) {
        error = std::string(CMessengerConnection::kMessengerName) + " is taken";
        return false;
    }
    return true;
}

void CFakeMessenger::Close() {
    if (m_objectId != 0) {
        g_dbus_connection_unregister_object(m_connection.get(), m_objectId);
        m_objectId = 0;
    }
    // The release callback may still be pending after unregistering. The loop is iterated until
    // the count is zero or 5000 ms pass, before the connection and the object can go.
    m_loop.IterateUntil([this] { return m_heldByGDBus == 0; }, kTeardownBoundMs);
    // Closing the connection drops the name: clients see the messenger leave.
    platform::dbus::CloseSessionBus(std::move(m_connection));
    if (m_record) {
        std::fclose(m_record);
        m_record = nullptr;
    }
}

bool CFakeMessenger::Notify(const std::string& text, std::string& error) {
    bool sent = false;
    // The client name and the connection are used inside the loop's work, and sent and error carry
    // the outcome back to the caller.
    m_loop.Run([&] {
        if (m_client.empty()) {
            error = "no client attached";
            return;
        }
        // Embedded NUL bytes are refused because the s format takes a C string, which would end
        // the text at the first one.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
            text.find('\0') != std::string::npos) {
            error = "not UTF-8 text";
            return;
        }
        // Waited for on this thread: the notifications reach the client in the order given.
        GErrorOut callError;
        GVariantPtr reply(g_dbus_connection_call_sync(
            m_connection.get(), m_client.c_str(), CMessengerConnection::kClientPath,
            CMessengerConnection::kClientInterface, "Notify", g_variant_new("(s)", text.c_str()),
            nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr, &callError));
        if (!reply)
            error = callError.Message();
        sent = reply != nullptr;
    });
    return sent;
}

// Example: a command A, line end, B is written as A, backslash, n, B on one line; carriage returns
// and other bytes go through unchanged.
void CFakeMessenger::Record(const std::string& command) {
    if (!m_record)
        return;
    // One line per command, whatever it holds.
    std::string line;
    for (char c : command)
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::fprintf(m_record, "%s\n", line.c_str());
    std::fflush(m_record);
}

void CFakeMessenger::HandleInvoke(const gchar* sender, GVariant* parameters,
                                  GDBusMethodInvocation* invocation) {
    gsize size = 0;
    // The first child is the command string, and g_variant_get_string puts its byte length in
    // size.
    GVariantPtr child(g_variant_get_child_value(parameters, 0));
    const gchar* text = g_variant_get_string(child.get(), &size);
    // Example: a 65537-byte command gets LimitsExceeded and is neither recorded nor answered by
    // the script.
    if (size > kMaxCommandBytes) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.LimitsExceeded", "Command too long");
        return;
    }
    const std::string command(text, size);
    Record(command);
    bool attached = false;
    const std::string reply = m_script.Answer(command, attached);
    // Only when the script reports an attach does the caller's unique name become the Notify
    // target, and a later attach replaces it.
    if (attached && sender)
        m_client = sender;
    // Contact files may hold anything; the bus carries UTF-8 only.
    platform::dbus::GCharPtr valid(
        g_utf8_make_valid(reply.data(), static_cast<gssize>(reply.size())));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", valid.get()));
}

void CFakeMessenger::OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                  const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer self) {
    // Invoke is the only method declared, so it is the only name handled here.
    if (std::strcmp(method, "Invoke") == 0)
        static_cast<CFakeMessenger*>(self)->HandleInvoke(sender, parameters, invocation);
}

void CFakeMessenger::OnUserDataReleased(gpointer self) {
    // GDBus calls this when it drops the user data given at registration; Close waits on this
    // count.
    --static_cast<CFakeMessenger*>(self)->m_heldByGDBus;
}

}  // namespace plexon::companion
