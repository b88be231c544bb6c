#include <gtest/gtest.h>

#include <thread>

#include "app/recording_handle.hpp"
#include "app/window_events.hpp"
#include "state/state.hpp"

namespace qelm::lib {
namespace {

TEST(WindowEvents, AWaitingFriendsJumpIsTakenByOneFocus) {
    auto handle = std::make_shared<app::RecordingHandle>();
    AppState st;
    st.handle = handle;
    on_main_window_focused(st);
    EXPECT_TRUE(handle->events().empty());

    PENDING_FRIENDS_NAV = true;
    on_main_window_focused(st);
    on_main_window_focused(st);
    auto events = handle->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "app://navigate");
    EXPECT_EQ(events[0].payload, "friends");
    EXPECT_FALSE(PENDING_FRIENDS_NAV);
}

TEST(RecordingHandle, WaitsForAMatchingEventFromAnIndex) {
    app::RecordingHandle h;
    h.emit("a://x", 1);
    auto is_a = [](const app::RecordingHandle::Event& e) { return e.name == "a://x"; };
    EXPECT_EQ(h.wait_for_event(is_a, 0, std::chrono::milliseconds(0)), 0u);
    EXPECT_EQ(h.wait_for_event(is_a, 1, std::chrono::milliseconds(10)), std::nullopt);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        h.emit("b://y", nullptr);
        h.emit("a://x", 2);
    });
    auto at = h.wait_for_event(is_a, 1, std::chrono::seconds(30));
    later.join();
    ASSERT_EQ(at, 2u);
    EXPECT_EQ(h.events()[2].payload, 2);
}

}  // namespace
}  // namespace qelm::lib
