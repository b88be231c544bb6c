#pragma once
// The presence link: the one running presence task, the outbox through which the rest of
// the launcher hands it outgoing messages, and the player's own status.
//
// Until the presence connection itself is built, the task started here takes the
// messages from its outbox and drops them. Whatever task runs here checks `stopped()`
// before every event it emits, so nothing is emitted once the link was stopped.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::presence {

// An unbounded first-in-first-out queue of texts with one sender and one receiver. The
// queue closes when its sender is dropped; an abort ends the receiver at once.
class Outbox {
public:
    // False when the queue is closed or aborted (the text is dropped).
    bool push(std::string text);
    // The next text; none once the queue is closed and empty, or aborted.
    std::optional<std::string> pop();
    void close();
    void abort();
    bool aborted() const { return aborted_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> texts_;
    bool closed_ = false;
    std::atomic<bool> aborted_{false};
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

// What a presence task holds: the page, and the receiving end with its stop flag.
class Task {
public:
    Task(std::shared_ptr<AppHandle> app, std::shared_ptr<Outbox> outbox)
        : app_(std::move(app)), outbox_(std::move(outbox)) {}

    bool stopped() const { return outbox_->aborted(); }
    std::optional<std::string> next_message() { return outbox_->pop(); }
    // Emits unless the link was stopped meanwhile.
    void emit(std::string_view event, const json::Value& payload);

    // True once the task's body has returned.
    bool finished() const { return finished_.load(); }
    void mark_finished() { finished_.store(true); }

private:
    std::shared_ptr<AppHandle> app_;
    std::shared_ptr<Outbox> outbox_;
    std::atomic<bool> finished_{false};
};

// One running link: the sender of its outbox and the handle of its task.
struct Link {
    std::shared_ptr<Sender> sender;
    std::shared_ptr<Task> task;
    std::shared_ptr<Outbox> outbox;  // for the abort
};

// Replaces any running link by a new one and queues the player's own status.
void start(std::shared_ptr<AppHandle> app, AppState& st);
// Ends the running link, if any, without waiting for its task. Emits nothing.
void stop(AppState& st);
// Records the own status as the last one and queues it on the running link, if any.
void send_own_status(AppState& st, std::string_view status, std::optional<std::string_view> server = std::nullopt);

// The own presence message: {"server", "status", "type"} in that order, compact.
std::string own_status_message(bool share_server, std::string_view status, std::optional<std::string_view> server);

// The task of the current link (tests look at it); none when the slot is empty.
std::shared_ptr<Task> current_task(AppState& st);

}  // namespace qelm::presence
