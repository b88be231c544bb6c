#pragma once
// The launcher's threads: a worker pool for command bodies and long-lived tasks, and a
// blocking pool for file copying, hashing and extraction. Both grow on demand, so a body
// that waits (mock latency, a browser sign-in) never holds up other work. Work is stopped
// one way: through a std::stop_source, whose tokens the work looks at or sleeps on, or that
// the calling thread's `StopScope` holds for whatever it calls.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/stop_scope.hpp"

namespace qelm::runtime {

class Pool {
public:
    Pool(const char* name, std::size_t max_threads);
    ~Pool();  // waits for the queued work
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void post(std::function<void()> job);
    std::size_t threads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide pools.
Pool& workers();
Pool& blocking();

// Runs a job as a task on the worker pool.
inline void spawn(std::function<void()> job) { workers().post(std::move(job)); }

// Runs `fn` as a task that can be waited for. Whatever `fn` holds is released before the
// waiter wakes; an exception leaving it is reported and ends the task as if it had returned.
template <class F>
std::future<void> spawn_joinable(F&& fn) {
    struct Job {
        std::optional<std::decay_t<F>> fn;
        std::promise<void> done;
    };
    auto job = std::make_shared<Job>();
    job->fn.emplace(std::forward<F>(fn));
    auto fut = job->done.get_future();
    spawn([job] {
        try {
            (*job->fn)();
        } catch (...) {
            log::task_failed("a task", std::current_exception());
        }
        job->fn.reset();
        job->done.set_value();
    });
    return fut;
}

// Runs `fn` on the blocking pool; its result, or what it threw, comes through the future.
// It runs under the calling thread's stop (`StopScope`), so work moved there keeps its cancel.
template <class F>
auto post_blocking(F&& fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    blocking().post([task, stops = StopScope::carried()]() mutable {
        StopScope scope(std::move(stops));
        (*task)();
    });
    return fut;
}

// Runs `fn` on the blocking pool and waits for its result. A job that throws gives
// `internal` "background task failed: {}".
template <class F>
auto run_blocking(F&& fn) -> decltype(fn()) {
    auto fut = post_blocking(std::forward<F>(fn));
    try {
        return fut.get();
    } catch (const std::exception& e) {
        return fail(AppError::internal(std::string("background task failed: ") + e.what()));
    } catch (...) {
        return fail(AppError::internal("background task failed: unknown error"));
    }
}

// Sleeps for `d`; true when the whole time passed, false when a stop was requested first.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds d);

// Runs `fn` once after `delay` on the worker pool unless a stop is requested first.
std::stop_source after(std::chrono::milliseconds delay, std::function<void()> fn);

// The stop of the pieces of work one request reaches. `take` gives a piece its stop as the
// piece comes: a fresh one where a stop was requested since the last take, so a request made
// before it is forgotten, else the one the pieces taken before it share. `request_stop` reaches
// every piece taken since the last fresh stop, however long a piece takes to start, and a piece
// keeps the stop it took whatever is taken after it.
class RenewableStop {
public:
    std::stop_token take();
    void request_stop();

private:
    std::mutex mutex_;  // guards `source_`
    std::stop_source source_;
};

}  // namespace qelm::runtime
