/*
 * Sends install progress to the app as JSON events from a background task. Install workers update
 * a shared ProgressCounters of atomics. spawn_progress_reporter starts a task that waits 125 ms
 * through the ReporterClock between samples, feeds done_bytes to a RateSampler for a smoothed byte
 * rate, and emits one event per tick. join_progress_reporter signals the shared ReporterStop and
 * then blocks on the task's future, so no event from that reporter arrives after it returns. A
 * failure to emit, or to run the loop, never reaches the install.
 */
#include "installer/progress.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace qelm::installer {

// Subtracts n from done_bytes and stops at zero (cur 100, n 150 gives 0). A failed
// compare_exchange_weak reloads cur, so a concurrent add is never lost.
void ProgressCounters::take_back(std::uint64_t n) {
    std::uint64_t cur = done_bytes.load();
    while (!done_bytes.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
    }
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

// The phase goes out as its name string, not as a number.
json::Value phase_value(const InstallPhase& phase) { return phase_name(phase); }

// Every key is required, and the phase goes through phase_value.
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
    // Only a value outside the listed enumerators reaches this fallback.
    return "failed";
}

// Each counter is loaded on its own, so one event may mix values from slightly different moments.
void emit_install_progress(AppHandle& app, std::string_view profile_id, InstallPhase phase,
                           const ProgressCounters& counters, std::uint64_t bytes_per_sec) {
    try {
        app.emit(install_progress_event,
                 progress_event.write({profile_id, phase, counters.done_bytes.load(), counters.total_bytes.load(),
                                       counters.files_done.load(), counters.files_total.load(), bytes_per_sec}));
    } catch (...) {
        // Progress is best effort.
    }
}

// Copies of ReporterStop share this state through s_, so a signal on one copy wakes a wait on
// another.
struct ReporterStop::State {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
};

ReporterStop::ReporterStop() : s_(std::make_shared<State>()) {}

// The flag is set under the lock before notifying, so a waiter that checks the predicate cannot
// miss the stop.
void ReporterStop::signal() const {
    {
        std::lock_guard lock(s_->m);
        s_->stopped = true;
    }
    s_->cv.notify_all();
}

// True once the stop is signalled, immediately if it already was. False when d runs out first.
bool ReporterStop::wait_for(std::chrono::milliseconds d) const {
    std::unique_lock lock(s_->m);
    return s_->cv.wait_for(lock, d, [&] { return s_->stopped; });
}

// Samples taken less than 0.5 s apart return the old rate, so with 125 ms ticks the rate changes
// about every fourth tick. A new sample weighs 0.3: from rate 1000 and a sample of 2000 B/s,
// 0.3·2000 + 0.7·1000 = 1300. A drop in done_bytes counts as 0 B/s.
std::uint64_t RateSampler::observe(std::chrono::steady_clock::time_point now, std::uint64_t done_bytes) {
    double elapsed = std::chrono::duration<double>(now - last_at).count();
    if (elapsed < 0.5) return rate;
    double sample = done_bytes > last_bytes ? static_cast<double>(done_bytes - last_bytes) / elapsed : 0.0;
    double next = rate == 0 ? sample : 0.3 * sample + 0.7 * static_cast<double>(rate);
    constexpr double top = 18446744073709551616.0;  // 2^64
    // The result is clamped to the uint64_t range, because converting a double at or above 2^64
    // would be undefined.
    rate = next <= 0 ? 0 : next >= top ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(next);
    last_at = now;
    last_bytes = done_bytes;
    return rate;
}

void progress_reporter_loop(std::shared_ptr<AppHandle> app, std::string profile_id, InstallPhase phase,
                            std::shared_ptr<ProgressCounters> counters, ReporterStop stop, ReporterClock clock) {
    // The sampler starts from the current time and bytes with rate 0, so events report 0 B/s until
    // half a second has passed.
    RateSampler sampler{clock.now(), counters->done_bytes.load(), 0};
    while (!clock.wait(stop, std::chrono::milliseconds(125))) {
        std::uint64_t rate = sampler.observe(clock.now(), counters->done_bytes.load());
        emit_install_progress(*app, profile_id, phase, *counters, rate);
    }
}

ProgressReporter spawn_progress_reporter(std::shared_ptr<AppHandle> app, std::string profile_id, InstallPhase phase,
                                         std::shared_ptr<ProgressCounters> counters, ReporterClock clock) {
    ProgressReporter r;
    // The future is shared so that const ProgressReporter copies can wait on it.
    auto done = std::make_shared<std::promise<void>>();
    r.ended = done->get_future().share();
    // The task gets its own copy of r.stop, sharing state with the returned reporter.
    runtime::spawn([app = std::move(app), profile_id = std::move(profile_id), phase, counters = std::move(counters),
                    stop = r.stop, clock = std::move(clock), done] {
        try {
            progress_reporter_loop(app, profile_id, phase, counters, stop, clock);
        } catch (...) {
            // A reporter that failed is ignored; its batch goes on.
        }
        // This runs even after an exception, so join_progress_reporter never waits forever.
        done->set_value();
    });
    return r;
}

void join_progress_reporter(const ProgressReporter& reporter) {
    // Signal first: the loop ends only on stop, so waiting first would block forever.
    reporter.stop.signal();
    reporter.ended.wait();
}

}  // namespace qelm::installer
