#pragma once
// The web view of the main window: its own data and cache folders, the app scheme serving
// the embedded front end under the security policy, the command scheme, the key handed to
// the top frame, and the rules that keep the view on the app.
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace qelm::shell {

struct WebViewOptions {
    std::filesystem::path data_dir;   // page storage, cookies
    std::filesystem::path cache_dir;  // the web view's caches
    const AssetSet* assets = nullptr;
    std::string csp;
    Bridge* bridge = nullptr;
    std::vector<std::string> languages;
    bool dev = false;         // developer tools and page console output
    bool automation = false;  // allow WebDriver (end-to-end tests only)
    std::function<void()> automation_ended;
};

class WebHost {
public:
    explicit WebHost(WebViewOptions opt);
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    WebKitWebView* view() const { return view_; }
    void load_app();

private:
    static void on_app_scheme(WebKitURISchemeRequest* req, gpointer self);
    static void on_ipc_scheme(WebKitURISchemeRequest* req, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self);
    static void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_close(WebKitWebView*, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

    void serve(WebKitURISchemeRequest* req);

    WebViewOptions opt_;
    glib::Object<WebKitWebContext> context_;
    WebKitWebView* view_ = nullptr;
    // The last main-frame address the player clicked, so leaving the app for it opens the browser.
    std::string clicked_uri_;
    std::deque<std::chrono::steady_clock::time_point> crashes_;
};

// Hands a web address to the desktop's browser.
void open_in_browser(const std::string& uri);

}  // namespace qelm::shell
