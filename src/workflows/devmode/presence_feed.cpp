/*
 * Development-mode presence feed. connect returns run_mock_simulator, which reports connecting,
 * waits mock_connect and goes online, then loops on the task's outbox. Each period that passes
 * with nothing taken from the outbox sends a presence event for a random fixture friend with a
 * random status. The second such period also sends an invite from that friend. Events are built as
 * JSON values and handed to dispatch_event_value.
 */
#include "workflows/devmode/devmode.hpp"

#include <array>
#include <random>

#include "platform/json.hpp"
#include "records/api/types/fixtures.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::devmode {

using presence::emit_connection_state;
using presence::Outbox;
using presence::Task;

namespace {

using api::types::PresenceStatus;

constexpr std::array<PresenceStatus, 4> statuses = {PresenceStatus::online, PresenceStatus::in_game,
                                                    PresenceStatus::away, PresenceStatus::offline};

std::size_t uniform(std::size_t n) {
    // Each thread has its own generator, seeded once from random_device. Callers pass an n of at
    // least 1: the friend list is checked for empty first, and there are four statuses.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

json::Value member_or_null(const json::Value& entry, std::string_view key) {
    const json::Value* v = json::find(entry, key);
    // A missing member becomes JSON null instead of being left out, so every event carries the
    // same keys.
    return v ? *v : json::Value(nullptr);
}

json::Value presence_event(const json::Value& entry, std::size_t position, PresenceStatus status) {
    json::Value e = json::Value::object();
    e["type"] = "presence";
    e["user_id"] = member_or_null(entry, "id");
    e["status"] = std::string(api::types::status_text(status));
    // Only an in-game status of a friend at an even list position names a server; e.g. friend 0 in
    // game shows it, friend 1 does not.
    if (status == PresenceStatus::in_game && position % 2 == 0) e["server"] = std::string(mock_server_address);
    return e;
}

json::Value invite_event(const json::Value& entry) {
    json::Value from = json::Value::object();
    from["user_id"] = member_or_null(entry, "id");
    from["display_name"] = member_or_null(entry, "display_name");
    json::Value e = json::Value::object();
    e["type"] = "invite";
    e["from"] = std::move(from);
    e["server"] = std::string(mock_server_address);
    return e;
}

}  // namespace

void run_mock_simulator(const std::shared_ptr<Task>& task) {
    const presence::Timing t = presence::timing();
    Outbox& outbox = *task->outbox();
    emit_connection_state(*task, presence::ConnectionState::connecting, std::nullopt);
    // A false return ends the feed before it ever reports online.
    if (!outbox.sleep_until(std::chrono::steady_clock::now() + t.mock_connect)) return;
    emit_connection_state(*task, presence::ConnectionState::online, std::nullopt);

    std::vector<json::Value> friends;
    // Without a "friends" array the list stays empty, and the loop still counts periods but sends
    // nothing.
    if (const json::Value* list = json::find(api::mock::fixtures(), "friends"); list && list->is_array())
        friends.assign(list->begin(), list->end());

    std::uint64_t ticks = 0;
    for (;;) {
        auto taken = outbox.take_until(std::chrono::steady_clock::now() + t.mock_period);
        // An ended outbox stops the simulator.
        if (taken.what == Outbox::Took::ended) return;
        // An own status (sent nowhere in mock mode) starts the period again.
        if (taken.what != Outbox::Took::deadline) continue;
        // Periods count even when there are no friends, so the invite goes out only on the second
        // period overall.
        ++ticks;
        if (friends.empty()) continue;
        std::size_t i = uniform(friends.size());
        PresenceStatus status = statuses[uniform(statuses.size())];
        presence::dispatch_event_value(*task, presence_event(friends[i], i, status));
        // The invite comes from the same friend whose status changed in that period.
        if (ticks == 2) presence::dispatch_event_value(*task, invite_event(friends[i]));
    }
}

namespace {

class MockFeed final : public presence::FeedConnector {
public:
    std::function<void(const std::shared_ptr<Task>&)> connect(AppState&) const override { return run_mock_simulator; }
};

}  // namespace

const presence::FeedConnector& presence_feed() {
    static const MockFeed feed;
    return feed;
}

}  // namespace qelm::devmode
