/*
 * Connects pages shown in WebKit web views to IDispatch objects registered by name. Each created
 * view gets its own user content manager, holding the generated script and a message handler that
 * replies. Serve checks the sender's current address against the allowed origin, parses the
 * message into a Call, invokes it and replies with a number, a string, undefined or the HRESULT as
 * error text. A navigation policy keeps views on that origin and passes user-requested web
 * addresses to the browser launcher. Changing the origin or the set of objects rewrites the script
 * in every live view's manager. A weak reference on each view drops its binding when the view is
 * finalised.
 */
#include "sharingui/gtk/ScriptBridge.h"

#include <gio/gio.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

namespace plexon::sharingui {

using platform::com::ComPtr;
using platform::com::DispParams;
using platform::com::HRESULT;
using platform::com::IDispatch;
using platform::com::Variant;
using platform::com::VarType;

namespace {

// Must match the handler the script reads (handlers.plexon) and the signal detail connected in
// CreateView.
constexpr const char* kHandlerName = "plexon";
// What a page may send in one call; anything larger is refused before it is used.
constexpr std::size_t kMaxArgs = 16;
// Bounds the object, member and kind strings of a message and the names that may be registered.
constexpr std::size_t kMaxNameLength = 128;
// Limit in bytes on one string argument, checked after conversion to UTF-8.
constexpr std::size_t kMaxTextLength = 64 * 1024;

// Defines the objects only on the allowed origin; the program checks the sender again on every
// call. A rejection from the handler arrives as whatever WebKit makes of the error text, so it
// is turned into an Error with that text as its message.
constexpr const char* kBridgeScriptTemplate = R"JS((function () {
    'use strict';
    const origin = @ORIGIN@;
    const names = @NAMES@;
    if (window.location.origin !== origin)
        return;
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.plexon;
    if (!handler)
        return;
    const post = handler.postMessage.bind(handler);
    function send(object, member, kind, args) {
        return post({object: object, member: String(member), kind: kind, args: args})
            .catch(function (e) {
                throw new Error(e && e.message !== undefined ? e.message : String(e));
            });
    }
    function makeObject(name) {
        return Object.freeze({
            call: function (member, ...args) { return send(name, member, 'method', args); },
            get: function (member) { return send(name, member, 'get', []); },
            set: function (member, value) { return send(name, member, 'put', [value]); }
        });
    }
    for (const name of names) {
        Object.defineProperty(window, name, {
            value: makeObject(name), writable: false, configurable: false, enumerable: true
        });
    }
})();
)JS";

// Values spliced into the script this way are JSON literals, which are also valid JavaScript
// expressions.
std::string Json(const nlohmann::json& value) {
    // ASCII only, invalid UTF-8 replaced: the text is safe inside any script.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The search resumes after the inserted text, so a replacement that itself contains what is not
// replaced again.
void ReplaceAll(std::string& text, std::string_view what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Accepts only plain identifiers: "share_1" passes, while "", "1share", "a-b" and names longer
// than 128 characters are refused.
bool IsScriptName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength ||
        std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// Takes ownership of a GLib-allocated string: it copies the text and then frees it. A null pointer
// gives an empty string.
std::string TakeString(char* text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

// A string property of a message object; false when missing, not a string or too long.
bool StringProperty(JSCValue* object, const char* name, std::string& out) {
    // The property comes back as a new reference or null; it is released on every path.
    JSCValue* value = jsc_value_object_get_property(object, name);
    bool ok = false;
    if (value && jsc_value_is_string(value)) {
        out = TakeString(jsc_value_to_string(value));
        ok = out.size() <= kMaxNameLength;
    }
    g_clear_object(&value);
    return ok;
}

// One argument: an integral number in the range of a long, or a string.
HRESULT ArgumentOf(JSCValue* value, Variant& out) {
    // Only exact integers fit: 3 becomes a Long, while 3.5, NaN, Infinity and 2147483648 (one past
    // the int32 maximum) are a type mismatch.
    if (jsc_value_is_number(value)) {
        const double number = jsc_value_to_double(value);
        if (!std::isfinite(number) || std::trunc(number) != number ||
            number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max())
            return platform::com::DISP_E_TYPEMISMATCH;
        out = Variant::Long(static_cast<std::int32_t>(number));
        return platform::com::S_OK;
    }
    if (jsc_value_is_string(value)) {
        std::string text = TakeString(jsc_value_to_string(value));
        if (text.size() > kMaxTextLength)
            return platform::com::E_INVALIDARG;
        out = Variant::Text(std::move(text));
        return platform::com::S_OK;
    }
    // Booleans, null, objects and arrays are all refused.
    return platform::com::DISP_E_TYPEMISMATCH;
}

// Fills call in place; on failure it may hold partial data, which Serve never uses.
HRESULT ParseCall(JSCValue* message, CScriptBridge::Call& call) {
    if (!jsc_value_is_object(message))
        return platform::com::E_INVALIDARG;
    std::string kind;
    if (!StringProperty(message, "object", call.object) ||
        !StringProperty(message, "member", call.member) || !StringProperty(message, "kind", kind))
        return platform::com::E_INVALIDARG;
    // The three kinds the script's call, get and set send.
    if (kind == "method")
        call.flags = platform::com::DISPATCH_METHOD;
    else if (kind == "get")
        call.flags = platform::com::DISPATCH_PROPERTYGET;
    else if (kind == "put")
        call.flags = platform::com::DISPATCH_PROPERTYPUT;
    else
        return platform::com::E_INVALIDARG;

    JSCValue* args = jsc_value_object_get_property(message, "args");
    HRESULT hr = platform::com::S_OK;
    if (!args || !jsc_value_is_array(args)) {
        hr = platform::com::E_INVALIDARG;
    } else {
        JSCValue* length = jsc_value_object_get_property(args, "length");
        // A missing length reads as -1 and is refused; an array of 17 or more items is refused
        // before any item is read.
        const std::int32_t count = length ? jsc_value_to_int32(length) : -1;
        g_clear_object(&length);
        if (count < 0 || static_cast<std::size_t>(count) > kMaxArgs)
            hr = platform::com::E_INVALIDARG;
        // The loop stops at the first bad item; a placeholder is still pushed, but the failed
        // status keeps the arguments from being used.
        for (std::int32_t i = 0; hr == platform::com::S_OK && i < count; ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(args, static_cast<guint>(i));
            Variant arg;
            hr = item ? ArgumentOf(item, arg) : platform::com::E_INVALIDARG;
            g_clear_object(&item);
            call.args.push_back(std::move(arg));
        }
    }
    g_clear_object(&args);
    // A put must carry exactly the one value to set. The script's set always sends one, but a
    // message posted by other means need not.
    if (hr == platform::com::S_OK && call.flags == platform::com::DISPATCH_PROPERTYPUT &&
        call.args.size() != 1)
        hr = platform::com::DISP_E_BADPARAMCOUNT;
    return hr;
}

// Converts the result to a value in the message's JavaScript context; Empty and any type not
// listed resolve the page's promise with undefined.
JSCValue* ResultValue(JSCContext* context, const Variant& result) {
    switch (result.Type()) {
        case VarType::Long:
        case VarType::Short:
        case VarType::Int:
            return jsc_value_new_number(context, result.Number());
        case VarType::Text:
            return jsc_value_new_string(context, result.TextValue().c_str());
        case VarType::Empty:
            break;
    }
    return jsc_value_new_undefined(context);
}

// The same mapping for event details, with null in place of undefined because JSON has none.
nlohmann::json EventArgument(const Variant& value) {
    switch (value.Type()) {
        case VarType::Long:
        case VarType::Short:
        case VarType::Int:
            return value.Number();
        case VarType::Text:
            return value.TextValue();
        case VarType::Empty:
            break;
    }
    return nullptr;
}

}  // namespace

// The status is formatted as unsigned so failure codes print as eight hex digits; 16 bytes leave
// room for "0x", the digits and the terminator.
std::string HresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<std::uint32_t>(hr));
    return text;
}

// The origin goes in as a JSON string and the names as a JSON array, e.g. ["share","session"].
std::string BridgeScript(const std::string& origin, const std::vector<std::string>& names) {
    std::string script = kBridgeScriptTemplate;
    ReplaceAll(script, "@ORIGIN@", Json(origin));
    ReplaceAll(script, "@NAMES@", Json(names));
    return script;
}

// Per-view state whose address is the user data of the view's handlers and weak reference; it
// lives in m_views until the view is finalised.
struct CScriptBridge::View {
    CScriptBridge* bridge = nullptr;
    WebKitWebView* view = nullptr;                // not owned: the bridge hears when it goes
    WebKitUserContentManager* manager = nullptr;  // owned reference
    gulong messageHandler = 0;

    // Clearing manager makes a second call do nothing, whether it comes from OnViewGone or from
    // the destructor.
    void Detach() {
        if (manager) {
            g_signal_handler_disconnect(manager, messageHandler);
            webkit_user_content_manager_unregister_script_message_handler(manager, kHandlerName);
            g_clear_object(&manager);
        }
    }
};

CScriptBridge::CScriptBridge(CLogger& log) : m_log(log) {
    // The default launcher only logs a failure; the page is not told.
    m_launch = [this](const std::string& url) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            m_log.Log1("ScriptBridge: no browser opened the address: %s\n",
                       error ? error->message : "unknown error");
            g_clear_error(&error);
        }
    };
}

CScriptBridge::~CScriptBridge() {
    // The weak references are removed first so OnViewGone cannot run later on a freed binding; the
    // views are not owned and may outlive the bridge.
    for (auto& v : m_views) {
        g_object_weak_unref(G_OBJECT(v->view), &CScriptBridge::OnViewGone, v.get());
        g_signal_handlers_disconnect_by_data(v->view, v.get());
        v->Detach();
    }
}

// A failed parse also clears an earlier origin, so from then on no call is served and DecidePolicy
// restricts no navigation.
bool CScriptBridge::SetAllowedOrigin(std::string_view url) {
    WebOrigin origin;
    if (WebOrigin::Parse(url, origin))
        m_allowed = std::move(origin);
    else
        m_allowed.reset();
    // Runs even when parsing failed, so views lose the script built for the old origin.
    RefreshScripts();
    if (!m_allowed)
        m_log.Log1("ScriptBridge: the page server's address has no origin; no page is served\n");
    return m_allowed.has_value();
}

std::string CScriptBridge::AllowedOrigin() const {
    return m_allowed ? m_allowed->Text() : std::string();
}

bool CScriptBridge::RegisterObject(const std::string& name, IDispatch* object) {
    if (!object || !IsScriptName(name)) {
        m_log.Log1("ScriptBridge: refused to offer an object under an unusable name\n");
        return false;
    }
    // Registering a name again replaces the earlier object.
    m_objects[name] = ComPtr<IDispatch>::Share(object);
    RefreshScripts();
    return true;
}

void CScriptBridge::UnregisterObject(const std::string& name) {
    if (m_objects.erase(name) > 0)
        RefreshScripts();
}

void CScriptBridge::SetBrowserLauncher(BrowserLauncher launcher) {
    m_launch = std::move(launcher);
}

// Names come out of the map in sorted order. The script is injected into the top frame only, at
// document start, so the globals exist before the page's own scripts run.
WebKitUserScript* CScriptBridge::NewUserScript() const {
    std::vector<std::string> names;
    for (const auto& [name, object] : m_objects)
        names.push_back(name);
    const std::string source = BridgeScript(AllowedOrigin(), names);
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

// With no origin or no objects, every manager is left with no script at all.
void CScriptBridge::RefreshScripts() {
    for (auto& v : m_views) {
        if (!v->manager)
            continue;
        webkit_user_content_manager_remove_all_scripts(v->manager);
        if (!m_allowed || m_objects.empty())
            continue;
        WebKitUserScript* script = NewUserScript();
        webkit_user_content_manager_add_script(v->manager, script);
        webkit_user_script_unref(script);
    }
}

WebKitWebView* CScriptBridge::CreateView(WebKitWebContext* context, WebKitWebView* related) {
    // Each view has a content manager of its own: the message handler's signal does not name
    // the sending view, and the origin check needs the sender's address.
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // A related view takes the web context of the view it is related to.
    auto* view =
        WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                               "user-content-manager", manager, nullptr)
                                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                               "user-content-manager", manager, nullptr));
    // The binding is owned by m_views; its raw pointer is what the signal handlers and the weak
    // reference receive.
    auto binding = std::make_unique<View>();
    binding->bridge = this;
    binding->view = view;
    binding->manager = manager;
    // The with-reply variant lets each post resolve or reject the page's promise from the reply
    // Serve sends.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                           nullptr);
    binding->messageHandler =
        g_signal_connect(manager, "script-message-with-reply-received::plexon",
                         G_CALLBACK(&CScriptBridge::OnMessage), binding.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(&CScriptBridge::OnDecidePolicy),
                     binding.get());
    // A weak reference does not keep the view alive; the bridge learns of the view's finalisation
    // through OnViewGone.
    g_object_weak_ref(G_OBJECT(view), &CScriptBridge::OnViewGone, binding.get());
    m_views.push_back(std::move(binding));
    // Gives the new manager the current script.
    RefreshScripts();
    return view;
}

// Runs when the view is finalised. It detaches the manager, then erases the binding, which frees
// it, so the binding must not be touched after erase_if.
void CScriptBridge::OnViewGone(gpointer data, GObject*) {
    auto* binding = static_cast<View*>(data);
    CScriptBridge& self = *binding->bridge;
    binding->Detach();
    std::erase_if(self.m_views, [binding](const auto& v) { return v.get() == binding; });
}

gboolean CScriptBridge::OnMessage(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* binding = static_cast<View*>(data);
    binding->bridge->Serve(*binding, message, reply);
    // TRUE tells WebKit the message was handled; Serve replies on every path.
    return TRUE;
}

// The address is parsed to an origin first, so a missing default port is filled in before the
// comparison.
bool CScriptBridge::OnAllowedOrigin(const char* uri) const {
    WebOrigin origin;
    return m_allowed && uri && WebOrigin::Parse(uri, origin) && origin == *m_allowed;
}

void CScriptBridge::Serve(View& binding, JSCValue* message, WebKitScriptMessageReply* reply) {
    // The view's address is read when the message arrives, so a page that has since moved to
    // another origin is refused.
    const char* uri = webkit_web_view_get_uri(binding.view);
    if (!OnAllowedOrigin(uri)) {
        WebOrigin origin;
        const std::string from = uri && WebOrigin::Parse(uri, origin)
                                     ? origin.Text()
                                     : std::string("a page without origin");
        m_log.Log1("ScriptBridge: refused a call from %s\n", from.c_str());
        // The script turns this text into the message of an Error.
        webkit_script_message_reply_return_error_message(reply, "forbidden");
        return;
    }
    Call call;
    Variant result;
    HRESULT hr = ParseCall(message, call);
    if (hr == platform::com::S_OK)
        hr = Invoke(call, result);
    if (platform::com::FAILED(hr)) {
        webkit_script_message_reply_return_error_message(reply, HresultText(hr).c_str());
        return;
    }
    // The value is built in the sender's JavaScript context; the local reference is dropped after
    // replying.
    JSCValue* value = ResultValue(jsc_value_get_context(message), result);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

HRESULT CScriptBridge::Invoke(const Call& call, Variant& result) {
    auto it = m_objects.find(call.object);
    if (it == m_objects.end())
        return platform::com::DISP_E_UNKNOWNNAME;
    // The object stays alive through the call even if a member drops its registration.
    ComPtr<IDispatch> object = it->second;
    platform::com::DISPID id = 0;
    // The member name is resolved on every call; a lookup failure's status goes back to the page
    // as its error text.
    HRESULT hr = object->GetIDsOfNames(call.member, &id);
    if (platform::com::FAILED(hr))
        return hr;
    return object->Invoke(id, call.flags, DispParams::InOrder(call.args), &result);
}

gboolean CScriptBridge::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data) {
    // TRUE means the decision was taken here; FALSE leaves it to WebKit's default handling.
    return static_cast<View*>(data)->bridge->DecidePolicy(decision, type) ? TRUE : FALSE;
}

// Views stay on the allowed origin (and on about:blank and about:srcdoc, which take the origin
// of the page that made them). Addresses elsewhere that the user asked for (a link, a new
// window) open in the browser; other loads of them are just dropped.
bool CScriptBridge::DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Response decisions for resources are left to WebKit.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return false;
    // With no origin allowed, navigation is not restricted at all.
    if (!m_allowed)
        return false;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // New windows never open in a view, even for the allowed origin; they are ignored and, if they
    // are web addresses, launched in the browser.
    if (!newWindow && (OnAllowedOrigin(uri) || target == "about:blank" || target == "about:srcdoc"))
        return false;
    webkit_policy_decision_ignore(decision);
    WebOrigin origin;
    // Only http and https addresses go to the browser; a mailto: or file: address has no host, so
    // it is dropped even after a click.
    const bool web =
        WebOrigin::Parse(target, origin) && (origin.scheme == "http" || origin.scheme == "https");
    // Counts as asked for: a new window, a link click, or any navigation with a user gesture.
    // Redirects and script-driven loads without a gesture are dropped.
    const bool asked = newWindow ||
                       webkit_navigation_action_get_navigation_type(action) ==
                           WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                       webkit_navigation_action_is_user_gesture(action);
    if (web && asked) {
        m_log.Log1("ScriptBridge: opening an address of %s in the browser\n",
                   origin.Text().c_str());
        Launch(target);
    } else {
        m_log.Log1("ScriptBridge: a page's load of another origin was dropped\n");
    }
    return true;
}

void CScriptBridge::Launch(const std::string& url) {
    // With no launcher set, the address is silently not opened.
    if (m_launch)
        m_launch(url);
}

// Builds the script once and evaluates it in each view currently on the allowed origin; results
// and errors of the evaluation are ignored.
void CScriptBridge::DispatchEvent(const std::string& objectName, const std::string& eventName,
                                  const std::vector<Variant>& args) {
    nlohmann::json list = nlohmann::json::array();
    for (const Variant& arg : args)
        list.push_back(EventArgument(arg));
    // The page checks its origin again: it may have moved on since the view's address was read.
    const std::string script = "if (window.location.origin === " + Json(AllowedOrigin()) +
                               ") document.dispatchEvent(new CustomEvent(" + Json(eventName) +
                               ", {detail: {object: " + Json(objectName) + ", args: " + Json(list) +
                               "}}));";
    for (auto& v : m_views) {
        if (!OnAllowedOrigin(webkit_web_view_get_uri(v->view)))
            continue;
        webkit_web_view_evaluate_javascript(v->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

}  // namespace plexon::sharingui
