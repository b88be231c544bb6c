#pragma once
// Waiting for a condition that another thread or process brings about, never for a fixed time.
#include <chrono>
#include <functional>
#include <thread>

namespace qelm::test {

// True once `done` holds; false when it still does not after `within`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    for (auto until = std::chrono::steady_clock::now() + within; !done();) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qelm::test
