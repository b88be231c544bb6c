#include "core/lib/restart.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/app_handle.hpp"
#include "core/lib/process_start.hpp"
#include "platform/log.hpp"

namespace qelm::lib {
namespace {

[[noreturn]] void wait_for_the_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void restart_app(AppHandle& app) {
    app.restart();
    wait_for_the_end();
}

void restart_process(const std::optional<std::filesystem::path>& program, const std::vector<std::string>& args,
                     const std::function<void()>& before) {
    // Two finishing tasks must not start two launchers.
    static std::atomic<bool> restarting{false};
    if (restarting.exchange(true)) wait_for_the_end();
    if (before) before();
    // The new launcher may be missing or unstartable; a launcher that vanishes without a word
    // leaves the player nothing to go on.
    if (!program) log::line("[restart] found no launcher file to start");
    else if (auto error = spawn_detached(*program, args))
        log::line("[restart] could not start {}: {}", program->string(), error.message());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace qelm::lib
