// A test binary ends as the launcher does: no clean-up at exit runs while a worker is still at
// work. The verdict is the process's own exit status, which ctest reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/runtime.hpp"
#include "support/eventually.hpp"

namespace qelm {
namespace {

std::atomic<bool> worker_at_work{false};

void clean_up_at_exit() {
    if (!worker_at_work.load()) return;
    std::fputs("the clean-up at exit ran while a worker was still at work\n", stderr);
    std::_Exit(3);
}

// A stopped presence task may still be opening its connection when the last test returns;
// the clean-up at exit (OpenSSL's among it) would free what that task reads.
TEST(TestBinaryExit, RunsNoCleanUpAtExitUnderAWorkerStillAtWork) {
    ASSERT_EQ(std::atexit(clean_up_at_exit), 0);
    runtime::spawn([] {
        worker_at_work.store(true);
        runtime::sleep_for(std::stop_token{}, std::chrono::hours(1));
        worker_at_work.store(false);
    });
    EXPECT_TRUE(test::eventually([] { return worker_at_work.load(); }));
}

}  // namespace
}  // namespace qelm
