// The window stand-in of tests and qelm-cli.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/recording_handle.hpp"

namespace qelm::app {
namespace {

TEST(RecordingHandle, WindowQueriesFailWhileToldTo) {
    RecordingHandle h;
    h.set_window_state({false, true, false});
    h.set_window_queries_fail(true);
    EXPECT_FALSE(h.main_window_state());
    h.main_window(WindowOp::show);  // requests are still recorded and followed
    EXPECT_EQ(h.window_requests(), std::vector<WindowOp>{WindowOp::show});
    h.set_window_queries_fail(false);
    auto s = h.main_window_state();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->visible);
    EXPECT_TRUE(s->minimized);
}

// The stand-in restarts once however many ask at once: its listener, which ends qelm-cli and
// starts the launcher, hears the first request only.
TEST(RecordingHandle, RestartsOnceHoweverManyAsk) {
    RecordingHandle h;
    std::atomic<int> heard = 0;
    h.on_restart([&] { ++heard; });
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([&] { h.restart(); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(h.restarts(), 1u);
}

}  // namespace
}  // namespace qelm::app
