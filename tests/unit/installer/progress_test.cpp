#include <gtest/gtest.h>

#include <chrono>

#include "app/recording_handle.hpp"
#include "support/eventually.hpp"
#include "systems/installer/progress.hpp"

namespace qelm::installer {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A reporter on a fake clock: every wait moves time on by what was asked and lets the
// test's `tick` change the counters; after `ticks` waits the stop arrives.
struct FakeRun {
    std::shared_ptr<app::RecordingHandle> handle = std::make_shared<app::RecordingHandle>();
    std::shared_ptr<ProgressCounters> counters = std::make_shared<ProgressCounters>();
    TimePoint now{};

    std::vector<json::Value> run(int ticks, const std::function<void(int)>& tick) {
        std::stop_source stop;
        int n = 0;
        ReporterClock clock{.now = [this] { return now; },
                            .wait =
                                [&](std::stop_token s, std::chrono::milliseconds d) {
                                    if (n == ticks) stop.request_stop();
                                    if (s.stop_requested()) return true;
                                    now += d;
                                    tick(n++);
                                    return false;
                                }};
        progress_reporter_loop(handle, "p1", InstallPhase::downloading, counters, stop.get_token(), clock);
        std::vector<json::Value> out;
        for (const auto& e : handle->events()) {
            EXPECT_EQ(e.name, "install://progress");
            out.push_back(e.payload);
        }
        return out;
    }
};

TEST(InstallProgress, TheEventCarriesTheCountersInItsKeyOrder) {
    app::RecordingHandle handle;
    ProgressCounters c;
    c.done_bytes = 5;
    c.total_bytes = 10;
    c.files_done = 1;
    c.files_total = 2;
    emit_install_progress(handle, "p1", InstallPhase::extracting, c, 0);
    ASSERT_EQ(handle.events().size(), 1u);
    EXPECT_EQ(json::write(handle.events()[0].payload),
              R"({"profile_id":"p1","phase":"extracting","done_bytes":5,"total_bytes":10,"files_done":1,)"
              R"("files_total":2,"bytes_per_sec":0})");
}

TEST(InstallProgress, TakeBackNeverGoesBelowZero) {
    ProgressCounters c;
    c.done_bytes = 100;
    c.take_back(30);
    EXPECT_EQ(c.done_bytes.load(), 70u);
    c.take_back(500);
    EXPECT_EQ(c.done_bytes.load(), 0u);
}

TEST(InstallProgress, ABatchUnder125MsSendsNothing) {
    FakeRun r;
    EXPECT_TRUE(r.run(0, [](int) {}).empty());

    // A stop given before the reporter ever waited still ends it, without an event.
    auto handle = std::make_shared<app::RecordingHandle>();
    { ProgressReporter dropped(handle, "p1", InstallPhase::downloading, std::make_shared<ProgressCounters>()); }
    std::stop_source early;
    early.request_stop();
    progress_reporter_loop(handle, "p1", InstallPhase::downloading, std::make_shared<ProgressCounters>(),
                           early.get_token());
    EXPECT_TRUE(handle->events().empty());
}

TEST(InstallProgress, NothingComesAfterTheReporterIsDropped) {
    auto handle = std::make_shared<app::RecordingHandle>();
    {
        ProgressReporter reporter(handle, "p1", InstallPhase::runtime, std::make_shared<ProgressCounters>());
        handle->wait_for_event([](const auto&) { return true; }, 0, 5s);
    }
    // Once the reporter has let go of the window, nothing more can come from it.
    EXPECT_TRUE(test::eventually([&] { return handle.use_count() == 1; }));
    emit_install_progress(*handle, "p1", InstallPhase::done, ProgressCounters{}, 0);
    auto events = handle->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().payload["phase"], "done");
}

TEST(InstallProgress, TheRateFollowsASteadyTransferAndFallsOnATakeBack) {
    FakeRun r;
    // 10 MB/s: 1.25 MB per 125 ms; at the 9th tick a failed attempt takes 20 MB back.
    auto events = r.run(12, [&](int n) {
        if (n == 8) r.counters->take_back(20'000'000);
        else r.counters->done_bytes += 1'250'000;
    });
    ASSERT_EQ(events.size(), 12u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i]["bytes_per_sec"], 0) << i;
    EXPECT_EQ(events[3]["bytes_per_sec"], 10'000'000);
    EXPECT_EQ(events[7]["bytes_per_sec"], 10'000'000);
    // The sample of the half-second with the take-back counts 0: 70 % of the rate stays.
    EXPECT_EQ(events[11]["bytes_per_sec"], 7'000'000);
    EXPECT_EQ(events[11]["phase"], "downloading");
    EXPECT_EQ(events[11]["profile_id"], "p1");
}

TEST(InstallProgress, RateSamplesSmoothAndSaturate) {
    RateSampler s{TimePoint{}, 0, 0};
    EXPECT_EQ(s.observe(TimePoint{} + 400ms, 1000), 0u);  // too soon: no sample
    EXPECT_EQ(s.observe(TimePoint{} + 1s, 1000), 1000u);  // the first sample is taken as it is
    EXPECT_EQ(s.observe(TimePoint{} + 2s, 3000), 1300u);  // 0.3 * 2000 + 0.7 * 1000
    RateSampler stalled{TimePoint{}, 0, 1};
    EXPECT_EQ(stalled.observe(TimePoint{} + 1s, 0), 0u);  // 0.7 truncates to 0
    EXPECT_EQ(stalled.observe(TimePoint{} + 2s, 500), 500u);  // then the next sample replaces it
    RateSampler huge{TimePoint{}, 0, 0};
    EXPECT_EQ(huge.observe(TimePoint{} + 1ns * 500'000'000, UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace qelm::installer
