// The presence link (start, stop and the player's own status), the steps every incoming
// event goes through, and the mock feed with its durations scaled down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "app/window_events.hpp"
#include "state/state.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"
#include "systems/api/mock/mock.hpp"
#include "workflows/devmode/devmode.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::presence {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms for up to 30 seconds and returns true as soon as the task reports it has
// finished.
bool finishes(const std::shared_ptr<Task>& task) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (task->finished()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::optional<std::string> last_status(AppState& st) {
    // Takes presence_last's own mutex, so the read never overlaps a write made under that lock.
    std::lock_guard lock(st.presence_last->mutex);
    return st.presence_last->message;
}

struct PresenceLink : ::testing::Test {
    test::TestApp app;
    // The app must start; value() stops the test here if it does not.
    std::shared_ptr<AppState> st = app.start().value();
    // Stops any task a test left running, so none outlives its fixture.
    void TearDown() override { stop(*st); }
};

TEST(OwnStatus, TheMessageHasThreeSortedMembers) {
    // The server appears only when sharing is on (the first argument) and a server is given. Both
    // rows with false, or with no server, give null. Keys come out in sorted order: server,
    // status, type.
    EXPECT_EQ(own_status_message(false, PresenceStatus::online, std::nullopt),
              R"({"server":null,"status":"online","type":"presence"})");
    EXPECT_EQ(own_status_message(true, PresenceStatus::in_game, std::nullopt),
              R"({"server":null,"status":"in_game","type":"presence"})");
    EXPECT_EQ(own_status_message(false, PresenceStatus::in_game, "play.example.org"),
              R"({"server":null,"status":"in_game","type":"presence"})");
    EXPECT_EQ(own_status_message(true, PresenceStatus::in_game, "play.example.org"),
              R"({"server":"play.example.org","status":"in_game","type":"presence"})");
}

TEST_F(PresenceLink, StartQueuesTheOwnStatusAndStopEndsTheTask) {
    // Sharing is switched on before start, so start copies it into presence_share_server.
    ASSERT_TRUE(lib::update_settings(*st, [](LauncherSettings& s) { s.share_server_address = true; }));
    EXPECT_FALSE(current_task(*st));
    start(st->handle, *st);
    auto task = current_task(*st);
    ASSERT_TRUE(task);
    EXPECT_TRUE(st->presence_share_server->load());
    // The queued status is "online" with a null server, because no server is known yet even though
    // sharing is on.
    EXPECT_EQ(last_status(*st), R"({"server":null,"status":"online","type":"presence"})");
    EXPECT_FALSE(task->stopped());

    // Stop empties the slot and marks the task stopped; the task then finishes on its own.
    stop(*st);
    EXPECT_FALSE(current_task(*st));
    EXPECT_TRUE(task->stopped());
    EXPECT_TRUE(finishes(task));
    const auto emitted = app.handle->events().size();
    stop(*st);  // an empty slot: nothing happens
    // The share flag and the last status outlive the link.
    EXPECT_TRUE(st->presence_share_server->load());
    EXPECT_TRUE(last_status(*st));
    EXPECT_EQ(app.handle->events().size(), emitted);
}

TEST_F(PresenceLink, WithoutASessionTheConnectionReportsOfflineAndEnds) {
    start(st->handle, *st);
    auto task = current_task(*st);
    ASSERT_TRUE(finishes(task));
    auto events = app.handle->events();
    // The test app has no session, so the task emits exactly two connection events and ends.
    ASSERT_EQ(events.size(), 2u);
    // A null retry_in_secs means no retry is scheduled after going offline.
    EXPECT_EQ(json::write(events[0].payload), R"({"state":"connecting","retry_in_secs":null})");
    EXPECT_EQ(json::write(events[1].payload), R"({"state":"offline","retry_in_secs":null})");
    EXPECT_EQ(events[1].name, "friends://connection");
}

TEST_F(PresenceLink, ASecondStartReplacesTheFirstTask) {
    // Start on an occupied slot stops the old task before putting the new one in.
    start(st->handle, *st);
    auto first = current_task(*st);
    start(st->handle, *st);
    auto second = current_task(*st);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->stopped());
    EXPECT_TRUE(finishes(first));
    EXPECT_FALSE(second->stopped());
}

TEST_F(PresenceLink, AfterStopStatusesAreRecordedAndNothingIsEmitted) {
    start(st->handle, *st);
    auto task = current_task(*st);
    // The task has finished, but stop has not been called, so it is not yet stopped.
    ASSERT_TRUE(finishes(task));  // no session: it reported itself offline
    // Own statuses are recorded even when no task is connected.
    send_own_status(*st, PresenceStatus::away);
    EXPECT_EQ(last_status(*st), R"({"server":null,"status":"away","type":"presence"})");
    const auto before = app.handle->events().size();
    // A finished but not stopped task still delivers its events to the handle.
    task->emit("friends://connection", nullptr);
    EXPECT_EQ(app.handle->events().size(), before + 1);

    stop(*st);
    send_own_status(*st, PresenceStatus::online);
    EXPECT_EQ(last_status(*st), R"({"server":null,"status":"online","type":"presence"})");
    // After stop, an emit from the task is dropped, so the count stays at before plus one.
    task->emit("friends://connection", nullptr);
    EXPECT_EQ(app.handle->events().size(), before + 1);
}

TEST(PresenceOutbox, ClosingLetsTheReceiverTakeWhatIsQueuedFirst) {
    auto outbox = std::make_shared<Outbox>();
    {
        // The sender closes the outbox when it goes out of scope at the closing brace.
        Sender sender(outbox);
        EXPECT_TRUE(sender.send("a"));
        EXPECT_TRUE(sender.send("b"));
    }
    // After the close, the queued items still come out in order, then nullopt marks the end.
    EXPECT_EQ(outbox->pop(), "a");
    EXPECT_EQ(outbox->pop(), "b");
    EXPECT_EQ(outbox->pop(), std::nullopt);
    // A closed outbox refuses new items.
    EXPECT_FALSE(outbox->push("c"));

    // A stop wakes a receiver that waits, and nothing queued is handed out after it.
    std::stop_source stop;
    auto stopped = std::make_shared<Outbox>(stop.get_token());
    // The waiter blocks in pop until the stop wakes it with nullopt.
    std::thread waiter([&] { EXPECT_EQ(stopped->pop(), std::nullopt); });
    // Gives the waiter time to be waiting before the stop; the check holds either way.
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(stopped->push("y"));
    // What was queued before the stop stays undelivered.
    std::stop_source later;
    Outbox queued(later.get_token());
    EXPECT_TRUE(queued.push("x"));
    later.request_stop();
    // A stop, unlike a close, drops what is still queued: "x" is never handed out.
    EXPECT_EQ(queued.pop(), std::nullopt);
    // take_until reports ended at once rather than waiting out the 10-second deadline.
    EXPECT_EQ(queued.take_until(std::chrono::steady_clock::now() + 10s).what, Outbox::Took::ended);
}

// ---- incoming events: the pending jump to the friends view ----

struct PendingJump : ::testing::Test {
    std::shared_ptr<app::RecordingHandle> handle = std::make_shared<app::RecordingHandle>();
    // A task with a recording handle and a fresh outbox, with no connection, so events can be
    // dispatched to it directly.
    Task task{handle, std::make_shared<Outbox>()};
    // The flag as it stood when each friends event went out.
    std::vector<bool> flag_at_emit;

    void SetUp() override {
        // PENDING_FRIENDS_NAV is a process-wide flag, so it is reset before and after each test.
        lib::PENDING_FRIENDS_NAV = false;
        handle->on_event([this](const app::RecordingHandle::Event& e) {
            // Records the flag at the moment each friends event is emitted, to show the flag was
            // set before the payload went out.
            if (e.name == "friends://event") flag_at_emit.push_back(lib::PENDING_FRIENDS_NAV.load());
        });
    }
    void TearDown() override { lib::PENDING_FRIENDS_NAV = false; }
    // value() stops the test here if the event text does not parse.
    void dispatch(std::string_view text) { dispatch_event_value(task, json::parse(text).value()); }
};

constexpr std::string_view request_event =
    R"({"type":"friend_request","request_id":"r1","from":{"user_id":"u2","display_name":"Bo"}})";
constexpr std::string_view invite_event = R"({"type":"invite","from":{"user_id":"u2","display_name":"Bo"}})";

TEST_F(PendingJump, ARequestOrInviteTheWindowDoesNotShowSetsItBeforeThePayload) {
    struct Row {
        WindowState window;
        bool pending;
    };
    // WindowState is visible, minimized, focused. Only a window that is visible, not minimized and
    // focused leaves the flag unset.
    const Row rows[] = {
        {{true, false, true}, false},  // visible, not minimized, focused
        {{false, false, false}, true}, {{true, true, false}, true},
        {{true, false, false}, true},  {{false, false, true}, true},
    };
    for (std::string_view event : {request_event, invite_event}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(::testing::Message() << event << " visible " << row.window.visible << " minimized "
                                              << row.window.minimized << " focused " << row.window.focused);
            // Reset for each row, because the flag stays set once raised.
            lib::PENDING_FRIENDS_NAV = false;
            flag_at_emit.clear();
            handle->set_window_state(row.window);
            dispatch(event);
            EXPECT_EQ(lib::PENDING_FRIENDS_NAV.load(), row.pending);
            // Each dispatch emits exactly one friends event, and the flag already had its final
            // value when it was emitted.
            EXPECT_EQ(flag_at_emit, std::vector<bool>{row.pending});
        }
    }
}

TEST_F(PendingJump, OtherEventsNeverSetItAndTheNextFocusNavigatesOnce) {
    // Hidden and minimized, so a request or invite would set the flag.
    handle->set_window_state({false, true, false});
    for (std::string_view text :
         {R"({"type":"presence","user_id":"u1","status":"online"})", R"({"type":"friend_removed","user_id":"u1"})",
          R"({"type":"pong"})", R"({"type":"error","code":"x"})", R"({"type":"session_revoked"})",
          R"({"type":"mystery"})", R"({"type":"presence","user_id":"u1"})"})
        dispatch(text);
    EXPECT_FALSE(lib::PENDING_FRIENDS_NAV.load());
    // Of the seven events, only the presence with a status and the removal are emitted; the
    // presence without a status, the pong, the error, the unknown type and session_revoked emit
    // nothing.
    EXPECT_EQ(handle->events().size(), 2u);  // the presence and the removal; nothing signs out

    // The request and the invite both set the flag; two pending jumps still lead to one
    // navigation.
    dispatch(request_event);
    dispatch(invite_event);
    // A fresh state that shares the recording handle, so the navigation shows up among the
    // recorded events.
    auto st = std::make_shared<AppState>();
    st->handle = handle;
    lib::on_main_window_focused(*st);
    // The first focus clears the flag, so the second focus finds nothing pending.
    lib::on_main_window_focused(*st);
    std::size_t navigations = 0;
    for (const auto& e : handle->events())
        if (e.name == "app://navigate") {
            ++navigations;
            EXPECT_EQ(e.payload, "friends");
        }
    EXPECT_EQ(navigations, 1u);
}

// ---- the mock feed, with its durations scaled down ----

struct MockFeed : ::testing::Test {
    // Both variables set, so the presence task runs the mock feed instead of a real connection.
    test::TestApp app{{{"QELM_DEV", "1"}, {"QELM_MOCK", "1"}}};
    std::shared_ptr<AppState> st;
    Timing t = Timing{}.scaled(0.05);  // "online" after 20 ms, a change every 450 ms: room for a busy machine
    std::mutex m;
    std::vector<std::pair<std::chrono::steady_clock::time_point, app::RecordingHandle::Event>> seen;

    void SetUp() override {
        // Set before the app starts, so the task picks up the scaled timings.
        set_timing(t);
        st = app.start().value();
        // Events arrive on the task's thread, so each is timestamped and stored under m.
        app.handle->on_event([this](const app::RecordingHandle::Event& e) {
            std::lock_guard lock(m);
            seen.emplace_back(std::chrono::steady_clock::now(), e);
        });
    }
    void TearDown() override {
        stop(*st);
        // Restores the default timings so later tests run at full duration.
        set_timing(Timing{});
    }
    // Returns a copy taken under the lock, safe to read while the task keeps emitting.
    std::vector<std::pair<std::chrono::steady_clock::time_point, app::RecordingHandle::Event>> events() {
        std::lock_guard lock(m);
        return seen;
    }
    std::size_t friend_events() {
        std::size_t n = 0;
        for (const auto& [at, e] : events()) n += e.name == "friends://event";
        return n;
    }
};

TEST_F(MockFeed, OnlineAfterConnectingThenOneChangePerPeriodAndOneInvite) {
    // Maps each fixture friend's id to its index; the parity of that index decides whether an
    // in-game friend carries a server.
    std::map<std::string, std::size_t> position;
    const auto& list = *json::find(api::mock::fixtures(), "friends");
    for (std::size_t i = 0; i < list.size(); ++i) position[json::find(list[i], "id")->get<std::string>()] = i;

    start(st->handle, *st);
    auto task = current_task(*st);
    ASSERT_TRUE(task);
    // Waits up to 5 seconds for the first friend event, which shows the feed has come online.
    ASSERT_TRUE(app.handle->wait_for_event([](const auto& e) { return e.name == "friends://event"; }, 0, 5s));
    // Seven friend events with a single invite means at least six presence changes.
    EXPECT_TRUE(test::eventually([&] { return friend_events() >= 7; }, 20s)) << friend_events();
    stop(*st);
    // Taken right after stop; the final check compares against it once the task has ended.
    const auto after_stop = events().size();
    const auto all = events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(json::write(all[0].second.payload), R"({"state":"connecting","retry_in_secs":null})");
    EXPECT_EQ(json::write(all[1].second.payload), R"({"state":"online","retry_in_secs":null})");
    // The online event comes at least mock_connect after the connecting event.
    EXPECT_GE(all[1].first - all[0].first, t.mock_connect);

    std::size_t presences = 0, invites = 0;
    std::string last_changed;
    for (std::size_t i = 2; i < all.size(); ++i) {
        const auto& p = all[i].second.payload;
        ASSERT_EQ(all[i].second.name, "friends://event");
        if (p["type"] == "invite") {
            ++invites;
            // The single invite comes right after the second change, from the friend changed last,
            // with the mock server address.
            EXPECT_EQ(presences, 2u);  // right after the second change
            EXPECT_EQ(p["from"]["id"], last_changed);
            EXPECT_EQ(p["server"], devmode::mock_server_address);
            continue;
        }
        ++presences;
        last_changed = p["user_id"].get<std::string>();
        const std::string status = p["presence"]["status"].get<std::string>();
        EXPECT_TRUE(std::set<std::string>({"online", "in_game", "away", "offline"}).contains(status));
        // A server is shown only for a friend in game at an even position. A friend at index 2 in
        // game shows the address; one at index 1 shows null.
        const bool with_server = status == "in_game" && position.at(last_changed) % 2 == 0;
        EXPECT_EQ(p["presence"]["server"],
                  with_server ? json::Value(devmode::mock_server_address) : json::Value(nullptr))
            << json::write(p);
        // since is null exactly when the friend is offline.
        EXPECT_EQ(p["presence"]["since"].is_null(), status == "offline");
        if (presences > 1) {
            // Successive changes are at least a period apart, less 20 ms of slack for the clock
            // readings.
            EXPECT_GE(all[i].first - all[i - 1].first, t.mock_period - 20ms);
        }
    }
    EXPECT_GE(presences, 6u);
    EXPECT_EQ(invites, 1u);

    // Once the task has ended nothing can come; nothing came from the stop to its end.
    ASSERT_TRUE(finishes(task));
    EXPECT_EQ(events().size(), after_stop);
}

TEST_F(MockFeed, OwnStatusesMoreOftenThanThePeriodKeepItQuiet) {
    start(st->handle, *st);
    ASSERT_TRUE(app.handle->wait_for_event(
        [](const auto& e) { return e.name == "friends://connection" && e.payload["state"] == "online"; }, 0, 5s));
    // Every five of nine seconds, scaled. When each went, from just before to just after the
    // send: a machine busy elsewhere may hold this thread past a whole period, and only such a
    // gap between two own statuses lets a change through.
    using Clock = std::chrono::steady_clock;
    const auto seen_so_far = events();
    // The first online event starts the quiet time, so it opens the list of sends as a zero-length
    // interval.
    const auto online = std::ranges::find_if(seen_so_far, [](const auto& s) {
        return s.second.name == "friends://connection" && s.second.payload["state"] == "online";
    });
    ASSERT_NE(online, seen_so_far.end());
    const auto online_at = online->first;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> sent{{online_at, online_at}};
    for (int i = 0; i < 12; ++i) {
        const auto before = Clock::now();
        // Alternates online, away, online, and so on, twelve times.
        send_own_status(*st, i % 2 ? PresenceStatus::away : PresenceStatus::online);
        sent.emplace_back(before, Clock::now());
        // With a 450 ms period this sleeps 250 ms, so each gap between statuses is shorter than a
        // period.
        std::this_thread::sleep_for(t.mock_period * 5 / 9);
    }
    const std::size_t changes = friend_events();
    // A closing interval at the current moment, so the time after the last send also counts.
    sent.emplace_back(Clock::now(), Clock::now());
    std::size_t whole_periods = 0;
    for (std::size_t i = 1; i < sent.size(); ++i)
        whole_periods += static_cast<std::size_t>((sent[i].second - sent[i - 1].first) / t.mock_period);
    // Without a busy machine, none.
    EXPECT_LE(changes, whole_periods) << "a status changed within a period of an own status";
    // Left alone, it changes a status again.
    EXPECT_TRUE(app.handle->wait_for_event([](const auto& e) { return e.name == "friends://event"; }, 0, 5s));
}

}  // namespace
}  // namespace qelm::presence
