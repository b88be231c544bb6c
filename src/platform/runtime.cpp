/*
 * Runs posted jobs on detached, named threads sharing one Impl: post queues a job and adds a
 * thread only when idle ones cannot cover the queue, and the destructor waits until every thread
 * has left.
 */
#include "platform/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace qelm::runtime {

// Threads are started when work arrives and none is idle, up to the cap; an idle thread
// leaves after a while, so a quiet launcher keeps few threads.
struct Pool::Impl {
    const char* name;
    std::size_t max_threads;
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable drained;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;

    void run() {
        pthread_setname_np(pthread_self(), name);
        std::unique_lock lock(m);
        for (;;) {
            ++idle;
            // Idle is counted while waiting so post can rely on a sleeper; false means 30 s passed
            // with no job and no stop.
            bool woke = cv.wait_for(lock, std::chrono::seconds(30), [&] { return stopping || !queue.empty(); });
            --idle;
            // When stopping, a thread still takes queued jobs until the queue is empty, which is
            // how the destructor waits for queued work.
            if (!woke || (queue.empty() && stopping)) break;
            auto job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // The thread lives on; the failure is not lost.
                log::task_failed(fmt::format("a job on {}", name), std::current_exception());
            }
            lock.lock();
        }
        --threads;
        drained.notify_all();
    }
};

Pool::Pool(const char* name, std::size_t max_threads) : impl_(std::make_unique<Impl>()) {
    impl_->name = name;
    impl_->max_threads = max_threads;
}

Pool::~Pool() {
    std::unique_lock lock(impl_->m);
    impl_->stopping = true;
    impl_->cv.notify_all();
    impl_->drained.wait(lock, [&] { return impl_->threads == 0; });
}

void Pool::post(std::function<void()> job) {
    std::unique_lock lock(impl_->m);
    impl_->queue.push_back(std::move(job));
    // Example: one idle thread and one queued job gives 1 >= 1, so that thread is woken; with none
    // idle and under the cap, a thread starts.
    if (impl_->idle >= impl_->queue.size() || impl_->threads >= impl_->max_threads) {
        impl_->cv.notify_one();
        return;
    }
    // Counted under the lock before the thread runs, so the destructor's wait for zero threads
    // covers one not yet started.
    ++impl_->threads;
    lock.unlock();
    std::thread([impl = impl_.get()] { impl->run(); }).detach();
}

std::size_t Pool::threads() const {
    std::lock_guard lock(impl_->m);
    return impl_->threads;
}

Pool& workers() {
    // Bodies may block (latency, sign-in in the browser), so the cap is generous.
    static Pool* pool = new Pool("qelm-worker", 256);
    return *pool;
}

Pool& blocking() {
    static Pool* pool = new Pool("qelm-blocking", 64);
    return *pool;
}

bool sleep_for(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so the wait ends only when d passes or a stop is requested.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

std::stop_source after(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::stop_source source;
    spawn([stop = source.get_token(), delay, fn = std::move(fn)] {
        if (sleep_for(stop, delay)) fn();
    });
    return source;
}

std::stop_token RenewableStop::take() {
    std::lock_guard lock(mutex_);
    // A stopped source is replaced, so later pieces miss the earlier request; older tokens stay
    // stopped.
    if (source_.stop_requested()) source_ = std::stop_source();
    return source_.get_token();
}

void RenewableStop::request_stop() {
    std::lock_guard lock(mutex_);
    source_.request_stop();
}

}  // namespace qelm::runtime
