#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/runtime.hpp"
#include "platform/stop_scope.hpp"

namespace qelm::runtime {
namespace {

// Work moved to the blocking pool keeps the stop of the thread that moved it, every scope of
// it, and only while it runs: the pool's thread answers to no one once the job has ended.
TEST(StopScope, AJobOnTheBlockingPoolCarriesTheCallersStop) {
    auto stopped_there = [] { return post_blocking([] { return StopScope::stop_requested(); }).get(); };
    {
        std::stop_source outer, inner;
        StopScope a(outer.get_token());
        StopScope b(inner.get_token());
        EXPECT_FALSE(stopped_there());
        outer.request_stop();
        EXPECT_TRUE(stopped_there()) << "an outer scope counts inside an inner one";
    }
    EXPECT_FALSE(stopped_there()) << "the scopes ended with their block";
    {
        // A stop asked for while the job runs, on a helper that the job moved on in turn.
        std::stop_source later;
        StopScope scope(later.get_token());
        auto job = post_blocking([] {
            return post_blocking([] {
                       const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                       while (!StopScope::stop_requested() && std::chrono::steady_clock::now() < until)
                           std::this_thread::yield();
                       return StopScope::stop_requested();
                   })
                .get();
        });
        later.request_stop();
        EXPECT_TRUE(job.get());
    }
    // Every thread of the pool, whichever ran a stopped job, is free of it.
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(stopped_there());
    std::thread([] { EXPECT_FALSE(StopScope::stop_requested()) << "a plain thread has no scope"; }).join();
}

}  // namespace
}  // namespace qelm::runtime
