// The pages' way to the program's objects: a user script defines one global per registered
// object (call/get/set returning promises), which posts {object, member, kind, args} to the
// "plexon" message handler; the bridge serves a message only when the sending page is on the
// allowed origin, looks the member up by name on the object's IDispatch and replies with the
// result or the failure's HRESULT. It also keeps views on that origin (other addresses go to
// the user's browser) and dispatches the objects' events into the pages.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"
#include "platform/com/Dispatch.h"
#include "sharingui/gtk/WebOrigin.h"

namespace plexon::sharingui {

class CScriptBridge {
public:
    using BrowserLauncher = std::function<void(const std::string& url)>;

    explicit CScriptBridge(CLogger& log);
    ~CScriptBridge();
    CScriptBridge(const CScriptBridge&) = delete;
    CScriptBridge& operator=(const CScriptBridge&) = delete;

    // The origin of url (the session's server base) becomes the only one whose pages may call
    // the objects and to which views navigate; false, and no origin allowed, when url has none.
    // Pages loaded afterwards get the script for the new origin.
    bool SetAllowedOrigin(std::string_view url);
    // "scheme://host[:port]", empty while none is allowed.
    std::string AllowedOrigin() const;

    // Offers object to pages as the global `name` (letters, digits and '_', not starting with a
    // digit); the bridge holds a reference until the name is dropped or the bridge goes away.
    bool RegisterObject(const std::string& name, platform::com::IDispatch* object);
    void UnregisterObject(const std::string& name);

    // Where addresses of other origins are opened; by default the desktop's browser.
    void SetBrowserLauncher(BrowserLauncher launcher);

    // A web view of context carrying the bridge (its own content manager with the script and
    // the message handler, and the navigation policy), in the web process of related when one
    // is given. The reference is floating, as for any new widget.
    WebKitWebView* CreateView(WebKitWebContext* context, WebKitWebView* related);

    // Dispatches `new CustomEvent(eventName, {detail: {object, args}})` on the document of
    // every view showing a page of the allowed origin.
    void DispatchEvent(const std::string& objectName, const std::string& eventName,
                       const std::vector<platform::com::Variant>& args);

    // One call as a page sends it.
    struct Call {
        std::string object;
        std::string member;
        std::uint16_t flags = platform::com::DISPATCH_METHOD;
        std::vector<platform::com::Variant> args;
    };
    // Looks the member up on the named object and invokes it.
    platform::com::HRESULT Invoke(const Call& call, platform::com::Variant& result);

private:
    struct View;
    static gboolean OnMessage(WebKitUserContentManager* manager, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer data);
    static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
    static void OnViewGone(gpointer data, GObject* view);
    void Serve(View& view, JSCValue* message, WebKitScriptMessageReply* reply);
    bool DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    bool OnAllowedOrigin(const char* uri) const;
    void Launch(const std::string& url);
    WebKitUserScript* NewUserScript() const;
    void RefreshScripts();

    CLogger& m_log;
    std::optional<WebOrigin> m_allowed;
    std::map<std::string, platform::com::ComPtr<platform::com::IDispatch>> m_objects;
    BrowserLauncher m_launch;
    std::vector<std::unique_ptr<View>> m_views;
};

// The bridge's script with the origin it runs on and the names of the globals it defines.
std::string BridgeScript(const std::string& origin, const std::vector<std::string>& names);
// "0x80020006": how a failed call's status reaches the page.
std::string HresultText(platform::com::HRESULT hr);

}  // namespace plexon::sharingui
