#pragma once
// The command bridge (ipc://localhost/<command>) and the events to the page.
//
// Only a POST from the exact app origin carrying the launch key reaches a command; the key
// is handed to the app's top frame alone. Bodies are read without blocking the main
// thread, commands go to the dispatcher, and every answer is finished on the main context.
// Events are queued and delivered in order once the page has said it is ready.
#include <webkit2/webkit2.h>

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatch.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/json.hpp"
#include "shell/bridge_rules.hpp"

namespace qelm::shell {

class Bridge {
public:
    // `args` is none when the body was not JSON (a raw byte payload).
    using Dispatch = std::function<void(std::string command, std::optional<json::Value> args, app::Reply reply)>;
    // Runs a page window request on the main thread; the value is the answer, an error the
    // plain text of a 400.
    using WindowRequests = std::function<std::expected<json::Value, std::string>(const bridge::WindowRequest&)>;
    // Test facility: extra requests the end-to-end tests send (only set on their request).
    using TestRequests = std::function<void(const json::Value& body, app::Reply reply)>;

    Bridge(std::string key, Dispatch dispatch, WindowRequests window);

    const std::string& key() const { return key_; }
    void set_view(WebKitWebView* view) { view_ = view; }
    void set_test_requests(TestRequests t) { test_ = std::move(t); }
    // Called on the main thread once a command's answer went to the page (start-up timing).
    void set_answered_hook(std::function<void(const std::string& command)> h) { answered_ = std::move(h); }

    // The ipc scheme's handler (main thread).
    void handle(WebKitURISchemeRequest* request);

    // From any thread: queues an event for the page.
    void emit(std::string name, std::string payload_json);

    // Main thread: a new document is loading; events wait for its ready call.
    void page_reset();

private:
    struct Call;
    static void read_more(std::unique_ptr<Call> call);
    static void on_read(GObject* stream, GAsyncResult* res, gpointer data);
    void run(std::unique_ptr<Call> call);
    void schedule_flush();
    void flush();

    std::string key_;
    Dispatch dispatch_;
    WindowRequests window_;
    TestRequests test_;
    std::function<void(const std::string&)> answered_;
    WebKitWebView* view_ = nullptr;

    std::mutex mutex_;  // guards the fields below
    std::deque<std::pair<std::string, std::string>> pending_;
    bool ready_ = false;
    bool flush_scheduled_ = false;
    bool overflow_noticed_ = false;
};

}  // namespace qelm::shell
