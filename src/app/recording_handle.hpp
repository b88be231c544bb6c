#pragma once
// An application handle without a window, for tests and qelm-cli: it records every event
// and window request, and answers a window state that callers may set.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "platform/json.hpp"

namespace qelm::app {

std::string_view window_op_name(WindowOp op);

class RecordingHandle : public AppHandle {
public:
    struct Event {
        std::string name;
        json::Value payload;
    };

    void emit(std::string_view event, const json::Value& payload) override;
    // Fails while set_window_queries_fail(true) holds.
    Result<WindowState> main_window_state() override;
    void main_window(WindowOp op) override;
    void exit(int code) override;
    // Recorded once, as a process restarts once however many ask: the first request reaches
    // the listener, which decides what a restart means for the caller (qelm-cli ends the
    // process and starts the program again); later ones change nothing.
    void restart() override;

    void set_window_state(WindowState s);
    // The state as kept, whether or not queries fail.
    WindowState window_state() const;
    void set_window_queries_fail(bool fail);

    std::vector<Event> events() const;
    std::vector<WindowOp> window_requests() const;
    std::optional<int> exit_code() const;
    std::size_t restarts() const;  // 0 or 1

    // Waits until an event at index `from` or later satisfies `match`; answers its index,
    // or none when `timeout` passed first.
    std::optional<std::size_t> wait_for_event(const std::function<bool(const Event&)>& match, std::size_t from,
                                              std::chrono::milliseconds timeout) const;

    // Called on the thread that emits (before the event is recorded) or asks.
    void on_event(std::function<void(const Event&)> f);
    void on_window_request(std::function<void(WindowOp)> f);
    void on_exit(std::function<void(int)> f);
    void on_restart(std::function<void()> f);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<WindowOp> requests_;
    std::optional<int> exit_code_;
    std::size_t restarts_ = 0;
    WindowState state_;
    bool queries_fail_ = false;
    std::function<void(const Event&)> on_event_;
    std::function<void(WindowOp)> on_window_;
    std::function<void(int)> on_exit_;
    std::function<void()> on_restart_;
};

}  // namespace qelm::app
