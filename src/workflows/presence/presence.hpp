#pragma once
// The presence link: the one running presence task, the outbox through which the rest of
// the launcher hands it outgoing messages, and the player's own status.
//
// The task is the presence feed of the outside systems as they stand at the start: the
// service's presence connection, or the development-mode feed. It checks `stopped()`
// before every event it emits, so nothing is emitted once the link was stopped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "records/api/types/social.hpp"

namespace qelm {
struct AppState;
struct PresenceLast;
}  // namespace qelm
namespace qelm::api {
class ApiClient;
}

namespace qelm::presence {

// An unbounded first-in-first-out queue of texts with one sender and one receiver. The
// queue closes when its sender is dropped; a stop of its token ends the receiver at once.
class Outbox {
public:
    explicit Outbox(std::stop_token stop = {}) : stop_(std::move(stop)) {}
    // False when the queue is closed or stopped (the text is dropped).
    bool push(std::string text);
    // The next text; none once the queue is closed and empty, or stopped.
    std::optional<std::string> pop();
    void close();
    bool stopped() const { return stop_.stop_requested(); }
    const std::stop_token& stop_token() const { return stop_; }

    // Waiting for the first of several things: a queued text, the end of the queue, a poke
    // from another source (the connection's frames), or the deadline.
    enum class Took : std::uint8_t { text, ended, poked, deadline };
    struct Taken {
        Took what;
        std::string text;
    };
    Taken take_until(std::chrono::steady_clock::time_point deadline);
    // Wakes a `take_until` now or, when none waits, makes the next one return at once.
    void poke();
    // Sleeps until the deadline, leaving queued texts where they are; false when the queue
    // was closed or stopped first.
    bool sleep_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::string> texts_;
    bool closed_ = false;
    bool poked_ = false;
    const std::stop_token stop_;
};

// The sending end: dropping the last copy closes the outbox.
class Sender {
public:
    explicit Sender(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
    ~Sender() { outbox_->close(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    bool send(std::string text) { return outbox_->push(std::move(text)); }

private:
    std::shared_ptr<Outbox> outbox_;
};

// One wait of the connection between two attempts, as it planned it.
struct PlannedWait {
    std::uint64_t backoff = 0;  // seconds, as "retry_in_secs" tells the page
    std::chrono::milliseconds jitter{0};  // drawn for this wait
    std::chrono::milliseconds length{0};  // the back-off's seconds plus the jitter
};

// What a presence task holds: the page, and the receiving end with its stop.
class Task {
public:
    Task(std::shared_ptr<AppHandle> app, std::shared_ptr<Outbox> outbox)
        : app_(std::move(app)), outbox_(std::move(outbox)) {}

    bool stopped() const { return outbox_->stopped(); }
    std::optional<std::string> next_message() { return outbox_->pop(); }
    // Emits unless the link was stopped meanwhile.
    void emit(std::string_view event, const json::Value& payload);

    AppHandle& app() const { return *app_; }
    const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

    // True once the task's body has returned.
    bool finished() const { return finished_.load(); }
    void mark_finished() { finished_.store(true); }

    // The waits the connection planned, oldest first; only the last `kept_waits` are kept.
    // Tests read the jitter drawn here rather than time the waits from outside.
    void plan_wait(const PlannedWait& wait);
    std::vector<PlannedWait> planned_waits() const;
    static constexpr std::size_t kept_waits = 16;

private:
    std::shared_ptr<AppHandle> app_;
    std::shared_ptr<Outbox> outbox_;
    std::atomic<bool> finished_{false};
    mutable std::mutex waits_mutex_;  // guards `waits_`
    std::deque<PlannedWait> waits_;
};

// One running link: the sender of its outbox, the handle of its task and the task's stop.
struct Link {
    std::shared_ptr<Sender> sender;
    std::shared_ptr<Task> task;
    std::stop_source stop;
};

using api::types::PresenceStatus;

// Replaces any running link by a new one and queues the player's own status.
void start(std::shared_ptr<AppHandle> app, AppState& st);
// Ends the running link, if any, without waiting for its task. Emits nothing.
void stop(AppState& st);
// Records the own status as the last one and queues it on the running link, if any.
void send_own_status(AppState& st, PresenceStatus status, std::optional<std::string_view> server = std::nullopt);

// The own presence message: {"server", "status", "type"} in that order, compact.
std::string own_status_message(bool share_server, PresenceStatus status, std::optional<std::string_view> server);

// The task of the current link (tests look at it); none when the slot is empty.
std::shared_ptr<Task> current_task(AppState& st);

// ---- the tasks --------------------------------------------------------------

// Every duration of the connection and the development-mode feed, in one place so that
// tests can run them faster in-process. The values are the real ones.
struct Timing {
    std::chrono::milliseconds keep_alive{30'000};  // silence before `{"type":"ping"}`
    std::chrono::milliseconds close_limit{5'000};  // a closing handshake that takes longer is cut
    std::chrono::milliseconds second{1'000};  // one second of back-off
    std::chrono::milliseconds jitter_step{250};  // jitter bound per back-off second, up to five
    std::chrono::milliseconds mock_connect{400};  // the mock's "connecting" to "online"
    std::chrono::milliseconds mock_period{9'000};  // between two mock status changes

    Timing scaled(double factor) const;
};
// The durations tasks read when they start.
Timing timing();
void set_timing(const Timing& t);

// What the connection needs besides its task.
struct SocketSetup {
    std::shared_ptr<api::ApiClient> api;
    std::string ws_url;
    std::optional<std::string> extra_ca_file;  // a test anchor (development mode)
    std::shared_ptr<PresenceLast> last;
};

// The presence connection: connects with the player's token, reports its state, sends the
// own status and keep-alives, hands events to the page and reconnects after a growing
// wait, until the session is refused or revoked or the outbox closes.
void run_socket(const std::shared_ptr<Task>& task, SocketSetup setup);

// Where a link's task connects to.
class FeedConnector {
public:
    virtual ~FeedConnector() = default;
    // The body of a new link's task, prepared from the state as it is now.
    virtual std::function<void(const std::shared_ptr<Task>&)> connect(AppState& st) const = 0;
};

// The service's presence connection.
const FeedConnector& service_feed();

// The state of the presence connection as the page is told it.
enum class ConnectionState : std::uint8_t { connecting, online, offline };

// "friends://connection" {state, retry_in_secs}.
void emit_connection_state(Task& task, ConnectionState state, std::optional<std::uint64_t> retry_in_secs);

// ---- incoming events ----------------------------------------------------------

// A request or an invite that the player cannot be looking at sets the pending jump to
// the friends view. Asks the window, so it runs on a worker thread, never under a lock.
void notify_friend_event(AppHandle& app, const api::types::WsEvent& event);
// The steps every event goes through: the pending jump, one event time, the payloads in
// order.
void handle_event(Task& task, api::types::WsEvent event);
// The development-mode feed's road: a value that does not read is dropped;
// "session_revoked" does nothing here.
void dispatch_event_value(Task& task, json::Value value);

}  // namespace qelm::presence
