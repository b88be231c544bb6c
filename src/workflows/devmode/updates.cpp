/*
 * Development-mode launcher updates: check always offers a fixed newer version. Installing it
 * reports twenty progress steps of 80 ms each, up to 20000000 bytes, and then fails with an
 * invalid error saying nothing was installed.
 */
#include "workflows/devmode/devmode.hpp"

#include <chrono>
#include <thread>

#include "systems/updater/updater.hpp"

namespace qelm::devmode {
namespace {

class MockUpdates final : public updater::UpdateSource {
public:
    Result<std::optional<updater::UpdateInfo>> check(const updater::UpdaterConfig&) const override {
        return updater::UpdateInfo{.version = "0.2.0",
                                   .current_version = "0.1.19",
                                   .notes = "Mock update: faster cold start, new friends sidebar.",
                                   .date = std::nullopt};
    }

private:
    Status install_offered(const updater::UpdaterConfig&, const updater::ProgressFn& on_progress) const override {
        // Progress rises by 1000000 each step; e.g. step 5 reports 5000000 of 20000000. There is
        // no cancel check, so the run of about 1.6 s always finishes.
        for (std::uint64_t step = 1; step <= 20; ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            on_progress(step * 1'000'000, 20'000'000);
        }
        // Returning an error keeps callers from treating the simulated update as installed.
        return fail(AppError::invalid("Mock mode: the update was simulated, nothing was installed."));
    }
};

}  // namespace

const updater::UpdateSource& updates() {
    static const MockUpdates updates;
    return updates;
}

}  // namespace qelm::devmode
