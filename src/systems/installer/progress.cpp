/*
 * Shares atomic byte and file counters between download workers and a reporter thread. Every 125
 * ms the thread samples the counters, turns them into a smoothed byte rate, and emits one JSON
 * progress event. Emission and reporter failures are swallowed, so reporting never stops an
 * install.
 */
#include "systems/installer/progress.hpp"

#include <limits>

#include "platform/json.hpp"

namespace qelm::installer {

// Subtracts `n` but never below zero: with 100 done and `n` 150, the counter becomes 0. On a lost
// race, `compare_exchange_weak` reloads `cur`, so the clamp is recomputed from the fresh value.
void ProgressCounters::take_back(std::uint64_t n) {
    std::uint64_t cur = done_bytes.load();
    while (!done_bytes.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {}
}

namespace {

// The event as it is sent, keys in this order.
struct ProgressEvent {
    std::string_view profile_id;
    InstallPhase phase;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_per_sec = 0;
};

// Writes the phase as its name string, not its numeric value.
json::Value phase_value(const InstallPhase& phase) { return phase_name(phase); }

constexpr auto progress_event =
    json::describe<ProgressEvent>({"ProgressEvent"}, json::req("profile_id", &ProgressEvent::profile_id),
                                  json::req("phase", &ProgressEvent::phase).written_as(phase_value),
                                  json::req("done_bytes", &ProgressEvent::done_bytes),
                                  json::req("total_bytes", &ProgressEvent::total_bytes),
                                  json::req("files_done", &ProgressEvent::files_done),
                                  json::req("files_total", &ProgressEvent::files_total),
                                  json::req("bytes_per_sec", &ProgressEvent::bytes_per_sec));

}  // namespace

std::string_view phase_name(InstallPhase phase) {
    switch (phase) {
        case InstallPhase::manifest: return "manifest";
        case InstallPhase::downloading: return "downloading";
        case InstallPhase::extracting: return "extracting";
        case InstallPhase::runtime: return "runtime";
        case InstallPhase::done: return "done";
        case InstallPhase::cancelled: return "cancelled";
        case InstallPhase::failed: return "failed";
    }
    // Reached only for a value outside the listed enumerators, which reads as "failed".
    return "failed";
}

void emit_install_progress(AppHandle& app, std::string_view profile_id, InstallPhase phase,
                           const ProgressCounters& counters, std::uint64_t bytes_per_sec) {
    try {
        // Each counter is loaded separately, so one event's figures need not come from a single
        // instant.
        app.emit(install_progress_event,
                 progress_event.write({profile_id, phase, counters.done_bytes.load(), counters.total_bytes.load(),
                                       counters.files_done.load(), counters.files_total.load(), bytes_per_sec}));
    } catch (...) {
        // Progress is best effort.
    }
}

// Samples closer than 0.5 s return the old rate without moving `last_at`, so the window keeps
// growing until it is long enough. Example: rate 1000 and 600 bytes over 0.5 s give sample 1200,
// so 0.3·1200 + 0.7·1000 = 1060. A rate of 0 restarts from the raw sample, and bytes taken back
// give sample 0.
std::uint64_t RateSampler::observe(std::chrono::steady_clock::time_point now, std::uint64_t done_bytes) {
    double elapsed = std::chrono::duration<double>(now - last_at).count();
    if (elapsed < 0.5) return rate;
    double sample = done_bytes > last_bytes ? static_cast<double>(done_bytes - last_bytes) / elapsed : 0.0;
    double next = rate == 0 ? sample : 0.3 * sample + 0.7 * static_cast<double>(rate);
    constexpr double top = 18446744073709551616.0;  // 2^64
    // Clamping before the cast keeps the double-to-integer conversion defined for values at or
    // above 2^64.
    rate = next <= 0 ? 0 : next >= top ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(next);
    last_at = now;
    last_bytes = done_bytes;
    return rate;
}

void progress_reporter_loop(std::shared_ptr<AppHandle> app, std::string profile_id, InstallPhase phase,
                            std::shared_ptr<ProgressCounters> counters, std::stop_token stop, ReporterClock clock) {
    RateSampler sampler{clock.now(), counters->done_bytes.load(), 0};
    // Runs until the clock's wait returns true. No final event is sent once it stops.
    while (!clock.wait(stop, std::chrono::milliseconds(125))) {
        std::uint64_t rate = sampler.observe(clock.now(), counters->done_bytes.load());
        emit_install_progress(*app, profile_id, phase, *counters, rate);
    }
}

// The app and counters are held by shared pointers in the thread's lambda, so they outlive the
// constructor's caller for as long as the thread runs.
ProgressReporter::ProgressReporter(std::shared_ptr<AppHandle> app, std::string profile_id, InstallPhase phase,
                                   std::shared_ptr<ProgressCounters> counters, ReporterClock clock)
    : thread_([app = std::move(app), profile_id = std::move(profile_id), phase, counters = std::move(counters),
               clock = std::move(clock)](std::stop_token stop) {
          try {
              progress_reporter_loop(app, profile_id, phase, counters, std::move(stop), clock);
          } catch (...) {
              // A reporter that failed is ignored; its batch goes on.
          }
      }) {}

}  // namespace qelm::installer
