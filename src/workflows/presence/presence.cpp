/*
 * Keeps the single presence link in `AppState` and the queue that feeds it. `start` stops any old
 * link, builds an `Outbox` on a fresh stop source, spawns the task from the feed connector,
 * publishes the `Link` and queues the own status. `send_own_status` records the message, then
 * pushes it through the link's sender. The `Outbox` waits on one mutex and a
 * `condition_variable_any` with the stop token, so a stop wakes every waiter.
 */
#include "workflows/presence/presence.hpp"

#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "state/state.hpp"

namespace qelm::presence {
namespace {

bool any_game_running(const AppState& st) { return !lib::running_games_snapshot(st).empty(); }

}  // namespace

bool Outbox::push(std::string text) {
    {
        std::lock_guard lock(mutex_);
        // A text pushed after close or stop is dropped, and the caller gets false.
        if (closed_ || stop_.stop_requested()) return false;
        texts_.push_back(std::move(text));
    }
    // Notified after the lock is released, so the woken receiver does not block on it at once.
    ready_.notify_one();
    return true;
}

std::optional<std::string> Outbox::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop_, [&] { return closed_ || !texts_.empty(); });
    // After a close, queued texts are still handed out until the queue is empty; a stop drops them
    // at once.
    if (stop_.stop_requested() || texts_.empty()) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

Outbox::Taken Outbox::take_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, stop_, deadline, [&] { return closed_ || poked_ || !texts_.empty(); });
    // The checks run in this order: stop, then text, then closed, then poke, then deadline. So
    // texts left in a closed queue still come out first.
    if (stop_.stop_requested()) return {Took::ended, {}};
    if (!texts_.empty()) {
        std::string text = std::move(texts_.front());
        texts_.pop_front();
        return {Took::text, std::move(text)};
    }
    if (closed_) return {Took::ended, {}};
    // `poked_` stays set until some `take_until` clears it here, which is how a poke with no
    // waiter makes the next call return at once.
    if (poked_) {
        poked_ = false;
        return {Took::poked, {}};
    }
    return {Took::deadline, {}};
}

void Outbox::poke() {
    {
        std::lock_guard lock(mutex_);
        poked_ = true;
    }
    ready_.notify_all();
}

bool Outbox::sleep_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    bool closed = ready_.wait_until(lock, stop_, deadline, [&] { return closed_; });
    // The stop-token `wait_until` returns the predicate's value, which can be false on a stop, so
    // the stop is checked on its own.
    return !closed && !stop_.stop_requested();
}

void Outbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

void Task::emit(std::string_view event, const json::Value& payload) {
    if (stopped()) return;
    app_->emit(event, payload);
}

void Task::plan_wait(const PlannedWait& wait) {
    std::lock_guard lock(waits_mutex_);
    waits_.push_back(wait);
    // Holds at most `kept_waits` (16) entries; the seventeenth pushes out the oldest.
    if (waits_.size() > kept_waits) waits_.pop_front();
}

std::vector<PlannedWait> Task::planned_waits() const {
    std::lock_guard lock(waits_mutex_);
    return {waits_.begin(), waits_.end()};
}

std::string own_status_message(bool share_server, PresenceStatus status, std::optional<std::string_view> server) {
    json::Value v = json::Value::object();
    v["server"] = share_server && server ? json::Value(std::string(*server)) : json::Value(nullptr);
    v["status"] = std::string(api::types::status_text(status));
    v["type"] = "presence";
    return json::write(v);
}

void stop(AppState& st) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(st.presence_link_mutex);
        // The slot is emptied under the lock, so of two `stop` calls running together only one
        // gets the link.
        link = std::exchange(st.presence_link, nullptr);
    }
    if (!link) return;
    link->stop.request_stop();
    // This drops only the `Link`'s copy; the outbox closes once the last `Sender` copy is gone.
    link->sender.reset();
    link->task.reset();
}

void start(std::shared_ptr<AppHandle> app, AppState& st) {
    LauncherSettings settings = lib::settings_snapshot(st);
    stop(st);
    // Stored before the new link exists, so the status queued below already uses the current
    // sharing setting.
    st.presence_share_server->store(settings.share_server_address);

    std::stop_source stop;
    auto outbox = std::make_shared<Outbox>(stop.get_token());
    auto task = std::make_shared<Task>(std::move(app), outbox);
    // The feed body is prepared now from the state as it stands; the task is marked finished only
    // after that body returns.
    runtime::spawn([task, run = outside_systems(st).presence_feed.connect(st)] {
        run(task);
        task->mark_finished();
    });
    auto link = std::make_shared<Link>(Link{std::make_shared<Sender>(outbox), task, std::move(stop)});
    {
        std::lock_guard lock(st.presence_link_mutex);
        // A link stored by a start running alongside is released without a stop; its
        // task ends when it finds its outbox closed.
        st.presence_link = std::move(link);
    }
    send_own_status(st, any_game_running(st) ? PresenceStatus::in_game : PresenceStatus::online);
}

void send_own_status(AppState& st, PresenceStatus status, std::optional<std::string_view> server) {
    std::string text = own_status_message(st.presence_share_server->load(), status, server);
    {
        std::lock_guard lock(st.presence_last->mutex);
        // Recorded even when no link is running.
        st.presence_last->message = text;
    }
    std::lock_guard lock(st.presence_link_mutex);
    if (st.presence_link) st.presence_link->sender->send(std::move(text));
}

namespace {

class ServiceFeed final : public FeedConnector {
public:
    std::function<void(const std::shared_ptr<Task>&)> connect(AppState& st) const override {
        // The setup is copied when the link starts, so later config changes leave a running task
        // as it is.
        return [setup = SocketSetup{st.api, st.config.ws_url, st.config.test_ca_file, st.presence_last}](
                   const std::shared_ptr<Task>& task) { run_socket(task, setup); };
    }
};

}  // namespace

const FeedConnector& service_feed() {
    static const ServiceFeed feed;
    return feed;
}

std::shared_ptr<Task> current_task(AppState& st) {
    std::lock_guard lock(st.presence_link_mutex);
    return st.presence_link ? st.presence_link->task : nullptr;
}

}  // namespace qelm::presence
