/*
 * Plays an application handle without a window, recording emitted events, window requests, the
 * exit code and restarts under one mutex. It wakes waiters through one condition variable. Each
 * on_ setter stores a listener, which the handle copies under the lock and calls after releasing
 * it, so a listener may call back into the handle. The kept window state follows requested
 * operations and can be set directly, and main_window_state can be made to fail while window_state
 * keeps answering. wait_for_event blocks until a matching event is recorded or the timeout passes.
 */
#include "app/recording_handle.hpp"

namespace qelm::app {

std::string_view window_op_name(WindowOp op) {
    switch (op) {
        case WindowOp::show: return "show";
        case WindowOp::hide: return "hide";
        case WindowOp::minimize: return "minimize";
        case WindowOp::unminimize: return "unminimize";
        case WindowOp::focus: return "focus";
        case WindowOp::close: return "close";
    }
    // Reached only for a value outside the listed operations.
    return "unknown";
}

void RecordingHandle::emit(std::string_view event, const json::Value& payload) {
    std::function<void(const Event&)> listener;
    Event e{std::string(event), payload};
    {
        std::lock_guard lock(mutex_);
        // Copied so that the listener runs without the lock held.
        listener = on_event_;
    }
    // The listener (qelm-cli's printer) runs before waiters can see the record, so a script
    // that ends on a waited-for event has printed it.
    if (listener) listener(e);
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    // Waiters are woken only after the record is in events_.
    changed_.notify_all();
}

Result<WindowState> RecordingHandle::main_window_state() {
    std::lock_guard lock(mutex_);
    if (queries_fail_) return fail(AppError::internal("the window did not answer"));
    return state_;
}

WindowState RecordingHandle::window_state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void RecordingHandle::set_window_queries_fail(bool fail) {
    std::lock_guard lock(mutex_);
    queries_fail_ = fail;
}

void RecordingHandle::main_window(WindowOp op) {
    std::function<void(WindowOp)> listener;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(op);
        // The stand-in follows the requests the way a window would.
        switch (op) {
            case WindowOp::show:
                state_.visible = true;
                state_.shown_or_hidden = true;
                break;
            case WindowOp::hide:
            case WindowOp::close:
                state_.visible = false;
                state_.focused = false;
                state_.shown_or_hidden = true;
                break;
            // Minimising drops focus but keeps visibility.
            case WindowOp::minimize: state_.minimized = true; state_.focused = false; break;
            case WindowOp::unminimize: state_.minimized = false; break;
            case WindowOp::focus: state_.focused = true; break;
        }
        listener = on_window_;
    }
    if (listener) listener(op);
}

void RecordingHandle::exit(int code) {
    std::function<void(int)> listener;
    {
        std::lock_guard lock(mutex_);
        // A later exit overwrites the code, so the last one is kept.
        exit_code_ = code;
        listener = on_exit_;
    }
    changed_.notify_all();
    if (listener) listener(code);
}

void RecordingHandle::restart() {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        // Like a process, the stand-in restarts once; later callers are left parked.
        if (restarts_ > 0) return;
        ++restarts_;
        listener = on_restart_;
    }
    changed_.notify_all();
    if (listener) listener();
}

std::size_t RecordingHandle::restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

void RecordingHandle::set_window_state(WindowState s) {
    std::lock_guard lock(mutex_);
    state_ = s;
}

std::vector<RecordingHandle::Event> RecordingHandle::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<WindowOp> RecordingHandle::window_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<int> RecordingHandle::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

std::optional<std::size_t> RecordingHandle::wait_for_event(const std::function<bool(const Event&)>& match,
                                                           std::size_t from, std::chrono::milliseconds timeout) const {
    // The deadline is fixed once, so spurious wakeups never extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // from advances past every checked event, so after a wakeup only new events are matched;
        // match runs under the lock and must not call into this handle.
        for (; from < events_.size(); ++from)
            if (match(events_[from])) return from;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last scan on timeout catches an event recorded as the deadline passed.
            for (; from < events_.size(); ++from)
                if (match(events_[from])) return from;
            return std::nullopt;
        }
    }
}

void RecordingHandle::on_event(std::function<void(const Event&)> f) {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(f);
}

void RecordingHandle::on_window_request(std::function<void(WindowOp)> f) {
    std::lock_guard lock(mutex_);
    on_window_ = std::move(f);
}

void RecordingHandle::on_exit(std::function<void(int)> f) {
    std::lock_guard lock(mutex_);
    on_exit_ = std::move(f);
}

void RecordingHandle::on_restart(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    on_restart_ = std::move(f);
}

}  // namespace qelm::app
