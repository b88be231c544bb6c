// The window stand-in of tests and qelm-cli.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qelm::app
