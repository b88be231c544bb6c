/*
 * Sets up the WebKit context, script injection, settings and view for the window, and enforces the
 * app's rules on them. qelm: requests are served from the asset set with the policy header, and
 * ipc: requests go to the bridge. Navigation, permission, load, crash and automation signals
 * decide what the view may show. The bridge receives the view at construction and is told through
 * page_reset whenever the app page starts again. load_app reloads the entry page after a refused
 * main-frame load or a crash.
 */
#include "shell/web_view.hpp"

#include "core/build_config.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/log.hpp"
#include "platform/opener.hpp"
#include "platform/url_encoding.hpp"
#include "shell/bridge_rules.hpp"
#include "shell/main_thread.hpp"
#include "shell/policy.hpp"
#include "shell/scheme_response.hpp"

namespace qelm::shell {

namespace {

constexpr const char* entry_uri = "qelm://localhost/index.html";

// Fails the request with a GError in the G_IO_ERROR domain, carrying the given code and text.
void answer_error(WebKitURISchemeRequest* req, int code, const char* text) {
    glib::Error err(g_error_new_literal(G_IO_ERROR, code, text));
    webkit_uri_scheme_request_finish_error(req, err.get());
}

}  // namespace

// A failure to open is only logged; by then the navigation has already been ignored.
void open_in_browser(const std::string& uri) {
    if (auto r = opener::open(uri); !r) log::line("qelm-launcher: cannot open {}: {}", uri, r.error().display());
}

WebHost::WebHost(WebViewOptions opt) : opt_(std::move(opt)) {
    assert_main_thread();
    // Site data and cache go under the configured folders, and cookies go to an SQLite file in
    // data_dir, so they persist across runs.
    glib::Object<WebKitWebsiteDataManager> data(
        webkit_website_data_manager_new("base-data-directory", opt_.data_dir.c_str(), "base-cache-directory",
                                        opt_.cache_dir.c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                                 (opt_.data_dir / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_.get());
    // Marked secure so their pages count as secure contexts, and CORS-enabled so requests between
    // qelm: and ipc: can pass CORS checks.
    for (const char* scheme : {"qelm", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
    }
    // this is passed with no destroy notify, so the WebHost must outlive the context that calls
    // these handlers.
    webkit_web_context_register_uri_scheme(context_.get(), "qelm", on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context_.get(), "ipc", on_ipc_scheme, this, nullptr);

    if (opt_.automation) {
        webkit_web_context_set_automation_allowed(context_.get(), TRUE);
        g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation), this);
    }

    // The key and the languages reach the app's top frame only.
    glib::Object<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const gchar* allow[] = {"qelm://localhost/*", nullptr};
    std::string init = bridge::init_script(opt_.bridge->key(), opt_.languages);
    glib::Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());

    glib::Object<WebKitSettings> owned_settings(webkit_settings_new());
    WebKitSettings* settings = owned_settings.get();
    // Developer tools and console echo to stdout are on only in dev mode.
    webkit_settings_set_enable_developer_extras(settings, opt_.dev);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, opt_.dev);
    // Pages cannot open windows without a gesture; on_create also refuses to make new views.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, TRUE);

    // is-controlled-by-automation is a construct-only property, so it is set here in g_object_new
    // together with the context, content manager and settings.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         content.get(), "settings", settings, "is-controlled-by-automation",
                                         opt_.automation ? TRUE : FALSE, nullptr));
    GdkRGBA background{7 / 255.0, 9 / 255.0, 13 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_crashed), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_close), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    // The bridge is given the view so it can reach the page.
    opt_.bridge->set_view(view_);
}

void WebHost::load_app() {
    assert_main_thread();
    webkit_web_view_load_uri(view_, entry_uri);
}

void WebHost::on_app_scheme(WebKitURISchemeRequest* req, gpointer self) { static_cast<WebHost*>(self)->serve(req); }

void WebHost::on_ipc_scheme(WebKitURISchemeRequest* req, gpointer self) {
    static_cast<WebHost*>(self)->opt_.bridge->handle(req);
}

// The path is percent-decoded before lookup, so "/a%20b.js" finds "/a b.js". Every served file
// carries the configured policy, nosniff and no-cache.
void WebHost::serve(WebKitURISchemeRequest* req) {
    if (!is_app_url(webkit_uri_scheme_request_get_uri(req))) {
        answer_error(req, G_IO_ERROR_NOT_FOUND, "unknown host");
        return;
    }
    const auto* file = opt_.assets->resolve(url::percent_decode(webkit_uri_scheme_request_get_path(req)));
    if (!file) {
        answer_error(req, G_IO_ERROR_NOT_FOUND, "not found");
        return;
    }
    // A decompression error's text becomes the load error message.
    auto bytes = decompress(*file);
    if (!bytes) {
        answer_error(req, G_IO_ERROR_FAILED, bytes.error().text().c_str());
        return;
    }
    // The bytes own the decompressed text and free it when WebKit is done with it.
    glib::Bytes gb = owned_bytes(std::move(*bytes));
    finish_scheme_request(req, 200, gb.get(),
                          {{"Content-Type", std::string(mime_type(file->path))},
                           {"Content-Security-Policy", opt_.csp},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Cache-Control", "no-cache"}});
}

gboolean WebHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* host = static_cast<WebHost*>(self);
    // Response and other decisions return FALSE, leaving them to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = uri_c ? uri_c : "";
    bool gesture = webkit_navigation_action_is_user_gesture(action);

    // New-window requests never open in the view: a clicked web address goes to the browser,
    // anything else is refused. Navigations use the frame rules.
    NavigationVerdict verdict = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                                    ? leave_app_verdict(uri, gesture)
                                    : navigation_verdict(uri, gesture);
    if (verdict == NavigationVerdict::allow) {
        // A clicked address outside the app is remembered. If it turns out to be a main-frame
        // load, on_load_changed sends it to the browser instead of only reloading the app.
        if (gesture && !is_app_url(uri)) host->clicked_uri_ = uri;
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // The navigation is ignored first, then the browser is asked to open it.
    if (verdict == NavigationVerdict::external) open_in_browser(uri);
    return TRUE;
}

gboolean WebHost::on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
    // The page is granted nothing beyond what it has without asking.
    webkit_permission_request_deny(req);
    return TRUE;
}

void WebHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent e, gpointer self) {
    auto* host = static_cast<WebHost*>(self);
    // Checked on start and on each redirect, so a load that begins in the app and redirects
    // elsewhere is also caught.
    if (e != WEBKIT_LOAD_STARTED && e != WEBKIT_LOAD_REDIRECTED) return;
    const char* uri_c = webkit_web_view_get_uri(view);
    std::string uri = uri_c ? uri_c : "";
    // Each app page load, reloads included, resets the bridge.
    if (is_app_url(uri)) {
        host->opt_.bridge->page_reset();
        return;
    }
    // The main frame never leaves the app: navigation requests do not say which frame they
    // are for, so a main-frame load elsewhere is replaced by the app as soon as it starts. A
    // clicked web address goes to the browser instead.
    bool clicked = !host->clicked_uri_.empty() && host->clicked_uri_ == uri;
    host->clicked_uri_.clear();
    if (leave_app_verdict(uri, clicked) == NavigationVerdict::external) open_in_browser(uri);
    host->load_app();
}

void WebHost::on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* host = static_cast<WebHost*>(self);
    log::line("qelm-launcher: the page's process ended ({})",
              reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
    // Reload, unless it keeps dying: then the window stays as it is.
    auto now = std::chrono::steady_clock::now();
    host->crashes_.push_back(now);
    while (!host->crashes_.empty() && now - host->crashes_.front() > std::chrono::seconds(60))
        host->crashes_.pop_front();
    if (host->crashes_.size() > 3) return;
    host->opt_.bridge->page_reset();
    host->load_app();
}

void WebHost::on_close(WebKitWebView*, gpointer self) {
    auto* host = static_cast<WebHost*>(self);
    // Only in automation mode does the page closing the view end the session through
    // automation_ended.
    if (host->opt_.automation && host->opt_.automation_ended) host->opt_.automation_ended();
}

// Returning null refuses every new view; window requests have already been judged in
// on_decide_policy.
GtkWidget* WebHost::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void WebHost::on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    glib::Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), "Qelm");
    webkit_application_info_set_version(info.get(), 0, 1, 19);
    webkit_automation_session_set_application_info(session, info.get());
    // Automation sessions drive the existing view instead of creating one of their own.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                         return static_cast<WebHost*>(self)->view_;
                     }),
                     self);
}

}  // namespace qelm::shell
