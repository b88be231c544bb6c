// The presence link: start, stop and the player's own status. Until the connection is
// built, the task takes what is queued and drops it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/state.hpp"
#include "presence/presence.hpp"
#include "support/test_app.hpp"

namespace qelm::presence {
namespace {

using namespace std::chrono_literals;

bool finishes(const std::shared_ptr<Task>& task) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (task->finished()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::optional<std::string> last_status(AppState& st) {
    std::lock_guard lock(st.presence_last->mutex);
    return st.presence_last->message;
}

struct PresenceLink : ::testing::Test {
    test::TestApp app;
    std::shared_ptr<AppState> st = app.start().value();
    void TearDown() override { stop(*st); }
};

TEST(OwnStatus, TheMessageHasThreeSortedMembers) {
    EXPECT_EQ(own_status_message(false, "online", std::nullopt), R"({"server":null,"status":"online","type":"presence"})");
    EXPECT_EQ(own_status_message(true, "in_game", std::nullopt), R"({"server":null,"status":"in_game","type":"presence"})");
    EXPECT_EQ(own_status_message(false, "in_game", "play.example.org"),
              R"({"server":null,"status":"in_game","type":"presence"})");
    EXPECT_EQ(own_status_message(true, "in_game", "play.example.org"),
              R"({"server":"play.example.org","status":"in_game","type":"presence"})");
}

TEST_F(PresenceLink, StartQueuesTheOwnStatusAndStopEndsTheTask) {
    ASSERT_TRUE(lib::update_settings(*st, [](LauncherSettings& s) { s.share_server_address = true; }));
    EXPECT_FALSE(current_task(*st));
    start(st->handle, *st);
    auto task = current_task(*st);
    ASSERT_TRUE(task);
    EXPECT_TRUE(st->presence_share_server->load());
    EXPECT_EQ(last_status(*st), R"({"server":null,"status":"online","type":"presence"})");
    EXPECT_FALSE(task->stopped());

    stop(*st);
    EXPECT_FALSE(current_task(*st));
    EXPECT_TRUE(task->stopped());
    EXPECT_TRUE(finishes(task));
    stop(*st);  // an empty slot: nothing happens
    // The share flag and the last status outlive the link.
    EXPECT_TRUE(st->presence_share_server->load());
    EXPECT_TRUE(last_status(*st));
    EXPECT_TRUE(app.handle->events().empty());
}

TEST_F(PresenceLink, ASecondStartReplacesTheFirstTask) {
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
    send_own_status(*st, "away");
    EXPECT_EQ(last_status(*st), R"({"server":null,"status":"away","type":"presence"})");
    task->emit("friends://connection", nullptr);
    EXPECT_EQ(app.handle->events().size(), 1u);

    stop(*st);
    send_own_status(*st, "online");
    EXPECT_EQ(last_status(*st), R"({"server":null,"status":"online","type":"presence"})");
    task->emit("friends://connection", nullptr);
    EXPECT_EQ(app.handle->events().size(), 1u);
}

TEST(PresenceOutbox, ClosingLetsTheReceiverTakeWhatIsQueuedFirst) {
    auto outbox = std::make_shared<Outbox>();
    {
        Sender sender(outbox);
        EXPECT_TRUE(sender.send("a"));
        EXPECT_TRUE(sender.send("b"));
    }
    EXPECT_EQ(outbox->pop(), "a");
    EXPECT_EQ(outbox->pop(), "b");
    EXPECT_EQ(outbox->pop(), std::nullopt);
    EXPECT_FALSE(outbox->push("c"));

    // An abort wakes a receiver that waits, and drops what is still queued.
    auto aborted = std::make_shared<Outbox>();
    std::thread waiter([&] { EXPECT_EQ(aborted->pop(), std::nullopt); });
    std::this_thread::sleep_for(20ms);
    aborted->abort();
    waiter.join();
    EXPECT_FALSE(aborted->push("y"));
}

}  // namespace
}  // namespace qelm::presence
