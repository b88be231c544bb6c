/*
 * Serves the ipc scheme and pushes events into the page. handle checks caller, address and method,
 * then reads the body in asynchronous chunks while a heap Call passes between read_more and
 * on_read. run then answers the built-in __ready and __window itself and hands any other command
 * to the dispatcher with a reply whose guard answers exactly once on the main thread. emit queues
 * events under the mutex from any thread, and flush, posted to the main thread, sends them as one
 * script only after __ready and while a view is set.
 */
#include "shell/bridge.hpp"

#include <atomic>
#include <memory>
#include <variant>
#include <vector>

#include "platform/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/policy.hpp"
#include "shell/scheme_response.hpp"

namespace qelm::shell {

namespace {

// Events kept while the page is not ready; beyond this the oldest are dropped.
constexpr std::size_t max_pending_events = 10000;
// Each read asks for at most this many bytes, so a body at the size limit takes at least 256
// reads.
constexpr gsize read_chunk = 64 * 1024;

struct Response {
    guint status;
    std::string type;
    std::vector<std::string> body;  // pieces that follow one another
};

constexpr const char* json_type = "application/json";
constexpr const char* text_type = "text/plain; charset=utf-8";

void finish(WebKitURISchemeRequest* req, Response r) {
    // Every answer, refusals too, names the app as the only origin allowed to read it.
    finish_scheme_request(req, r.status, std::move(r.body),
                          {{"Content-Type", r.type},
                           {"Access-Control-Allow-Origin", std::string(app_origin)},
                           {"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"}});
}

// A JSON value or pre-written JSON pieces become a 200; an AppError becomes a 400 carrying its
// JSON error record; any other alternative is moved in as a plain-text 400 body, as with "Command
// x not found".
Response to_response(app::Answer a) {
    return std::visit(
        [](auto&& v) -> Response {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, json::Value>) return {200, json_type, {json::write(v)}};
            else if constexpr (std::is_same_v<T, json::Written>) return {200, json_type, std::move(v.pieces)};
            else if constexpr (std::is_same_v<T, AppError>)
                return {400, json_type, {json::write(app::error_record(v))}};
            else return {400, text_type, {std::move(v)}};
        },
        std::move(a.outcome));
}

// Holds the request until it is answered, exactly once, on the main thread. A command
// that drops its reply without answering still gets the page an answer.
class ReplyGuard {
public:
    ReplyGuard(WebKitURISchemeRequest* req, std::function<void()> answered)
        : req_(glib::ref(req)), answered_hook_(std::move(answered)) {}
    // A guard destroyed before any answer, because every copy of the reply was dropped, sends this
    // 500; after a real answer the flag turns it into a no-op.
    ~ReplyGuard() { answer({500, text_type, {"the command ended without an answer"}}); }
    ReplyGuard(const ReplyGuard&) = delete;
    ReplyGuard& operator=(const ReplyGuard&) = delete;

    void answer(Response r) {
        // The atomic exchange lets exactly one caller through even when answers race from several
        // threads; every later call returns at once.
        if (answered_.exchange(true)) return;
        // The request's last reference is dropped on the main thread, where WebKit wants it.
        run_on_main([req = std::shared_ptr<WebKitURISchemeRequest>(std::move(req_)), r = std::move(r),
                     hook = std::move(answered_hook_)]() mutable {
            finish(req.get(), std::move(r));
            if (hook) hook();
        });
    }

private:
    glib::Object<WebKitURISchemeRequest> req_;
    std::function<void()> answered_hook_;
    std::atomic<bool> answered_{false};
};

// The returned reply is copyable and every copy shares one guard, so the first call answers and
// the destructor's fallback runs only when the last copy goes.
app::Reply make_reply(WebKitURISchemeRequest* req, std::function<void()> answered) {
    auto guard = std::make_shared<ReplyGuard>(req, std::move(answered));
    return [guard](app::Answer a) { guard->answer(to_response(std::move(a))); };
}

// Finishes synchronously, unlike the guarded replies, so it is used only from the request handling
// itself.
void answer_now(WebKitURISchemeRequest* req, guint status, std::string text) {
    finish(req, {status, text_type, {std::move(text)}});
}

}  // namespace

// One request while its body is read.
struct Bridge::Call {
    Bridge* bridge;
    glib::Object<WebKitURISchemeRequest> req;
    glib::Object<GInputStream> body;
    std::string command;
    std::string data;
};

Bridge::Bridge(std::string key, Dispatch dispatch, WindowRequests window)
    : key_(std::move(key)), dispatch_(std::move(dispatch)), window_(std::move(window)) {}

void Bridge::handle(WebKitURISchemeRequest* req) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(req);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* key =
        headers ? soup_message_headers_get_one(headers, std::string(bridge::key_header).c_str()) : nullptr;

    // Nothing runs for a caller that is not the app's own top frame.
    if (!bridge::origin_allowed(origin) || !key || !bridge::key_matches(key, key_)) {
        answer_now(req, 403, "refused");
        return;
    }
    // Because the origin and key check comes first, a caller failing it gets 403 even for a wrong
    // address or method.
    constexpr std::string_view prefix = "ipc://localhost/";
    if (!uri.starts_with(prefix)) {
        answer_now(req, 404, "unknown address");
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (!method || std::string_view(method) != "POST") {
        answer_now(req, 405, "commands are sent with POST");
        return;
    }
    auto command = uri.substr(prefix.size());
    command = command.substr(0, command.find_first_of("?#"));

    auto call = std::make_unique<Call>(Call{this,
                                            glib::ref(req),
                                            glib::adopt(webkit_uri_scheme_request_get_http_body(req)),
                                            std::string(command),
                                            {}});
    // A request with no body stream runs at once with empty data, which run turns into an empty
    // object.
    if (!call->body) {
        run(std::move(call));
        return;
    }
    read_more(std::move(call));
}

void Bridge::read_more(std::unique_ptr<Call> call) {
    GInputStream* body = call->body.get();
    // The read owns the call until on_read takes it back.
    g_input_stream_read_bytes_async(body, read_chunk, G_PRIORITY_DEFAULT, nullptr, on_read, call.release());
}

void Bridge::on_read(GObject* stream, GAsyncResult* res, gpointer data) {
    // Adopting the pointer first means every early return below frees the Call and the references
    // it holds.
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    glib::Error err;
    glib::Bytes bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), res, glib::out(err)));
    if (!bytes) {
        answer_now(call->req.get(), 400, std::string("cannot read the request body: ") + glib::message(err, "unknown"));
        return;
    }
    gsize n = 0;
    auto* p = static_cast<const char*>(g_bytes_get_data(bytes.get(), &n));
    // A read of zero bytes marks the end of the stream, so the collected data goes to run.
    if (n == 0) {
        Bridge* bridge = call->bridge;
        bridge->run(std::move(call));
        return;
    }
    // Checked before appending, so data never grows beyond max_body_bytes; a body of exactly the
    // limit is accepted.
    if (call->data.size() + n > bridge::max_body_bytes) {
        answer_now(call->req.get(), 413, "the request body is too large");
        return;
    }
    call->data.append(p, n);
    read_more(std::move(call));
}

void Bridge::run(std::unique_ptr<Call> call) {
    // A body that is not JSON reaches the command as a raw byte payload, which only a
    // command without arguments accepts.
    std::optional<json::Value> args = json::Value::object();
    // With an empty body args stays an empty object; a body that fails to parse makes args none.
    if (!call->data.empty()) {
        auto parsed = json::parse_value(call->data);
        args = parsed ? std::optional<json::Value>(std::move(*parsed)) : std::nullopt;
    }
    // Gives the built-in requests and the test hook an empty object in place of none, so a
    // non-JSON body to __window fails as a request without an op.
    auto body = [&]() -> const json::Value& {
        static const json::Value empty = json::Value::object();
        return args ? *args : empty;
    };

    // __ready only marks the page ready and schedules a flush; it is finished directly, without
    // the answered hook.
    if (call->command == "__ready") {
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        schedule_flush();
        finish(call->req.get(), {200, json_type, {"null"}});
        return;
    }
    if (call->command == "__window") {
        auto req = bridge::parse_window_request(body());
        if (!req) {
            answer_now(call->req.get(), 400, req.error());
            return;
        }
        // The window handler runs synchronously here; its error string becomes the 400 body as
        // given.
        auto answer = window_(*req);
        if (!answer) answer_now(call->req.get(), 400, answer.error());
        else finish(call->req.get(), {200, json_type, {json::write(*answer)}});
        return;
    }
    std::function<void()> answered;
    // The hook keeps its own copy of the command name, since the Call is destroyed when run
    // returns, before a later answer is finished.
    if (answered_) answered = [hook = answered_, command = call->command] { hook(command); };
    auto reply = make_reply(call->req.get(), std::move(answered));
    if (call->command == "__test" && test_) {
        test_(body(), std::move(reply));
        return;
    }
    // The reply is passed by copy, so the guard survives a throw; if the dispatcher already
    // answered, the error reply below is dropped by the guard's flag.
    try {
        dispatch_(call->command, std::move(args), reply);
    } catch (const std::exception& e) {
        reply({AppError::internal(e.what())});
    }
}

void Bridge::emit(std::string name, std::string payload_json) {
    std::lock_guard lock(mutex_);
    pending_.emplace_back(std::move(name), std::move(payload_json));
    // The 10001st pending event pushes out the oldest; the warning is logged once per overflow
    // until a flush resets the flag.
    if (pending_.size() > max_pending_events) {
        pending_.pop_front();
        if (!overflow_noticed_) {
            log::line("qelm-launcher: the page is not taking events; the oldest are dropped");
            overflow_noticed_ = true;
        }
    }
    // Before __ready nothing is posted and the queue waits for the flush __ready schedules;
    // flush_scheduled_ keeps at most one posted flush at a time.
    if (ready_ && !flush_scheduled_) {
        flush_scheduled_ = true;
        post_to_main([this] { flush(); });
    }
}

void Bridge::schedule_flush() {
    std::lock_guard lock(mutex_);
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
    post_to_main([this] { flush(); });
}

// Queued events are kept; they go to the next document after its __ready.
void Bridge::page_reset() {
    std::lock_guard lock(mutex_);
    ready_ = false;
}

void Bridge::flush() {
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(mutex_);
        // Cleared first so an emit arriving while this batch is scripted posts a fresh flush
        // instead of waiting.
        flush_scheduled_ = false;
        // Without a ready page or a view the events stay queued for a later flush.
        if (!ready_ || !view_) return;
        batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
        pending_.clear();
        overflow_noticed_ = false;
    }
    if (batch.empty()) return;
    // Built after the lock is released, so emitters on other threads are not held while the script
    // is assembled.
    std::string script = bridge::dispatch_script(batch);
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer) {
            // Nothing to do with the result; a page between documents simply misses the batch.
            glib::Error err;
            glib::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, glib::out(err)));
        },
        nullptr);
}

}  // namespace qelm::shell
