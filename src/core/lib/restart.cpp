#include "core/lib/restart.hpp"

#include <chrono>
#include <thread>

#include "core/app_handle.hpp"

namespace qelm::lib {

void restart_app(AppHandle& app) {
    app.restart();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace qelm::lib
