#include "workflows/presence/presence.hpp"

#include <array>

#include "platform/json.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"

namespace qelm::presence {
namespace {

// In the order of `ConnectionState`.
constexpr std::array<std::string_view, 3> state_texts = {"connecting", "online", "offline"};

}  // namespace

void emit_connection_state(Task& task, ConnectionState state, std::optional<std::uint64_t> retry_in_secs) {
    json::Value v = json::Value::object();
    // The enum's value indexes `state_texts`, so `offline` (2) gives "offline"; a new
    // `ConnectionState` member needs its text added here in the same place.
    v["state"] = std::string(state_texts[static_cast<std::size_t>(state)]);
    v["retry_in_secs"] = retry_in_secs ? json::Value(*retry_in_secs) : json::Value(nullptr);
    task.emit("friends://connection", v);
}

void notify_friend_event(AppHandle& app, const api::types::WsEvent& event) {
    if (event.type() != "friend_request" && event.type() != "invite") return;
    // A window that is gone or cannot be asked counts as one the player does not see.
    auto s = app.main_window_state();
    bool seen = s && s->visible && !s->minimized && s->focused;
    if (!seen) lib::PENDING_FRIENDS_NAV.store(true);
}

void handle_event(Task& task, api::types::WsEvent event) {
    if (task.stopped()) return;
    notify_friend_event(task.app(), event);
    // Taken once, so every payload of this event carries the same time.
    const std::string now = fsutil::format_rfc3339(fsutil::now_unix());
    api::types::friend_event_payloads(std::move(event), now, [&](const json::Value& payload) {
        // Checked again for each payload, so a stop in the middle of an event emits none of the
        // rest.
        if (task.stopped()) return false;
        api::types::emit_friends_event(task.app(), payload);
        return true;
    });
}

void dispatch_event_value(Task& task, json::Value value) {
    auto event = api::types::read_ws_event_value(value);
    if (!event) return;
    handle_event(task, std::move(*event));
}

}  // namespace qelm::presence
