/*
 * An AppHandle whose emit records each event's name and payload under a mutex, while its window
 * and exit calls do nothing. events and count read that record under the same lock.
 */
#pragma once
// An AppHandle that keeps every event it is given, for tests of code that emits.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.hpp"
#include "platform/json.hpp"

namespace qelm::test {

class RecordingApp : public AppHandle {
public:
    void emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lock(m_);
        // The name is copied into a string, since the view need not outlive the call.
        events_.emplace_back(std::string(event), payload);
    }
    WindowState main_window_state() override { return {}; }
    void main_window(WindowOp) override {}
    void exit(int) override {}

    std::vector<std::pair<std::string, json::Value>> events() const {
        std::lock_guard lock(m_);
        // Answers a copy, so a caller can walk it while other threads keep emitting.
        return events_;
    }
    std::size_t count(std::string_view event) const {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        // Each exact name match adds one.
        for (const auto& [name, payload] : events_) n += name == event;
        return n;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_;
    std::vector<std::pair<std::string, json::Value>> events_;
};

}  // namespace qelm::test
