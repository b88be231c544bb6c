#pragma once
// Install progress: the install's four shared counters, the "install://progress" event
// built from them, and the reporter task that sends that event every 125 ms while a
// download batch runs, with a smoothed transfer rate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/app_handle.hpp"
#include "platform/runtime.hpp"

namespace qelm::installer {

inline constexpr std::string_view install_progress_event = "install://progress";

// Where an install is; the event names it by `phase_name`.
enum class InstallPhase : std::uint8_t { manifest, downloading, extracting, runtime, done, cancelled, failed };
std::string_view phase_name(InstallPhase phase);

// One set per install, shared by the driver, the downloads and the reporter. Each update
// is one atomic operation; the four need not agree at any instant.
struct ProgressCounters {
    std::atomic<std::uint64_t> done_bytes{0};
    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<std::uint64_t> files_done{0};
    std::atomic<std::uint64_t> files_total{0};

    // Takes `n` back from done_bytes, never below 0.
    void take_back(std::uint64_t n);
};

// Emits {profile_id, phase, done_bytes, total_bytes, files_done, files_total, bytes_per_sec}
// in that key order; a failure to deliver is ignored.
void emit_install_progress(AppHandle& app, std::string_view profile_id, InstallPhase phase,
                           const ProgressCounters& counters, std::uint64_t bytes_per_sec);

// The reporter's clock and its wait between events, replaceable in tests.
struct ReporterClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Waits `d` or until stopped; true when stopped.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> wait =
        [](std::stop_token stop, std::chrono::milliseconds d) { return !runtime::sleep_for(std::move(stop), d); };
};

// The rate arithmetic of the reporter.
struct RateSampler {
    std::chrono::steady_clock::time_point last_at;
    std::uint64_t last_bytes = 0;
    std::uint64_t rate = 0;

    // Takes a sample when at least 0.5 s passed since the last one (bytes taken back count
    // 0); the first sample is the rate, later ones weigh 30 %. Answers the rate.
    std::uint64_t observe(std::chrono::steady_clock::time_point now, std::uint64_t done_bytes);
};

// The task body: every 125 ms until stopped, one event with the phase, the counters and
// the smoothed rate. Sends nothing after the stop.
void progress_reporter_loop(std::shared_ptr<AppHandle> app, std::string profile_id, InstallPhase phase,
                            std::shared_ptr<ProgressCounters> counters, std::stop_token stop, ReporterClock clock = {});

// A running reporter. Dropping it stops it and waits for its end, so nothing is sent after
// the batch it reports on.
class ProgressReporter {
public:
    ProgressReporter(std::shared_ptr<AppHandle> app, std::string profile_id, InstallPhase phase,
                     std::shared_ptr<ProgressCounters> counters, ReporterClock clock = {});

private:
    std::jthread thread_;
};

}  // namespace qelm::installer
