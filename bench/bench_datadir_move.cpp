// One data-folder move of a prepared tree, timed: the whole move (copy, index, pointer,
// removal of the old copies) and its copying phase, with the progress events it sent and
// the peak memory. bench/datadir_move.sh prepares the tree and runs `cp -a` beside it.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/json.hpp"
#include "workflows/datadir/move.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the "phase" of each event the move emits, with the time it arrived. The mutex lets emit
// run on another thread while main later copies the list through stamps().
class TimingHandle : public qelm::AppHandle {
public:
    struct Stamp {
        std::string phase;
        Clock::time_point at;
    };
    void emit(std::string_view, const qelm::json::Value& payload) override {
        std::lock_guard lock(mutex_);
        // The event name is ignored, so every emitted event becomes one stamp, whatever its name.
        stamps_.push_back({payload["phase"].get<std::string>(), Clock::now()});
    }
    qelm::Result<qelm::WindowState> main_window_state() override { return qelm::WindowState{}; }
    void main_window(qelm::WindowOp) override {}
    void exit(int) override {}

    // Returns a copy taken under the lock, so main can walk it without holding the mutex.
    std::vector<Stamp> stamps() {
        std::lock_guard lock(mutex_);
        return stamps_;
    }

private:
    std::mutex mutex_;
    std::vector<Stamp> stamps_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_datadir_move OLD_ROOT NEW_ROOT APP_DIR\n");
        return 2;
    }
    std::filesystem::path old_root = argv[1], new_root = argv[2], app_dir = argv[3];
    std::filesystem::create_directories(app_dir);
    // The size is read before the move because the move removes the old copies. It is used only
    // for the MiB figures, and a failure exits with 1 and no message.
    auto bytes = qelm::datadir::tree_size(old_root);
    if (!bytes) return 1;

    TimingHandle handle;
    auto start = Clock::now();
    auto r = qelm::datadir::move_blocking(handle, old_root, new_root, app_dir / "data_location.json");
    auto end = Clock::now();
    if (!r) {
        std::fprintf(stderr, "move failed: %s\n", r.error().display().c_str());
        return 1;
    }

    // If no "checking" or "switching" stamp arrives, the copying window falls back to the whole
    // move. The loop overwrites, so the last stamp of each phase wins.
    Clock::time_point copy_start = start, copy_end = end;
    std::size_t copying = 0;
    for (const auto& s : handle.stamps()) {
        if (s.phase == "checking") copy_start = s.at;
        if (s.phase == "switching") copy_end = s.at;
        if (s.phase == "copying") ++copying;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Converts bytes to MiB, for example 3221225472 / 1048576 = 3072.
    double mib = static_cast<double>(*bytes) / (1 << 20);
    double copy_s = seconds(copy_end - copy_start);
    std::printf("moved %.0f MiB: whole move %.2f s, copying %.2f s (%.0f MiB/s), %zu copying events (%.1f/s), "
                "peak RSS %ld MiB\n",
                mib, seconds(end - start), copy_s, mib / copy_s, copying, copying / copy_s, usage.ru_maxrss / 1024);
    // This is a single key=value line that a calling script can pick out.
    std::printf("COPY_SECONDS=%.3f\n", copy_s);
    return 0;
}
