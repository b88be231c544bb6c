#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

#include "platform/json.hpp"
#include "platform/ws.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/api/session.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::presence {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t max_backoff = 60;
constexpr std::uint16_t close_unauthorized = 4401;
constexpr std::string_view keep_alive_text = R"({"type":"ping"})";
constexpr std::size_t large_message = std::size_t{1} << 20;

std::mutex timing_mutex;  // guards `current_timing`
Timing current_timing;

// How an attempt or a connection ended.
enum class Next : std::uint8_t { wait, check_session, end };

std::chrono::milliseconds jitter(const Timing& t, std::uint64_t backoff) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto bound = t.jitter_step.count() * static_cast<std::int64_t>(std::min<std::uint64_t>(backoff, 5));
    return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, bound)(rng));
}

class Socket {
public:
    Socket(std::shared_ptr<Task> task, SocketSetup setup)
        : task_(std::move(task)), setup_(std::move(setup)), t_(timing()) {}

    void run() {
        for (;;) {
            if (task_->stopped()) return;
            Next next = attempt();
            if (next == Next::check_session) next = check_session();
            if (next == Next::end || !wait()) return;
            backoff_ = std::min(2 * backoff_, max_backoff);
        }
    }

private:
    Next attempt() {
        emit_connection_state(*task_, ConnectionState::connecting, std::nullopt);
        auto token = api::access_token(*setup_.api);
        if (task_->stopped()) return Next::end;
        if (!token) return token.error().kind() == AppError::Kind::unauthorized ? ended() : Next::wait;

        auto outbox = task_->outbox();
        // Two keep-alive periods without a frame mean the server is gone: a live one answers
        // the keep-alive.
        ws::OpenOptions options{setup_.ws_url,
                                {{"authorization", "Bearer " + *token}},
                                setup_.extra_ca_file,
                                outbox->stop_token(),
                                [outbox] { outbox->poke(); },
                                2 * t_.keep_alive,
                                t_.close_limit};
        auto conn = ws::Connection::open(std::move(options));
        if (task_->stopped()) return Next::end;
        if (!conn) {
            const auto& e = conn.error();
            return e.kind == ws::OpenError::Kind::refused && e.status == 401 ? Next::check_session : Next::wait;
        }

        backoff_ = 1;
        emit_connection_state(*task_, ConnectionState::online, std::nullopt);
        std::optional<std::string> last;
        {
            std::lock_guard lock(setup_.last->mutex);
            last = setup_.last->message;
        }
        if (last) (void)(*conn)->send_text(std::move(*last));
        return connected(**conn);
    }

    // One pass per frame, outbox text or keep-alive; each pass has a fresh timer.
    Next connected(ws::Connection& conn) {
        Outbox& outbox = *task_->outbox();
        for (;;) {
            const auto deadline = Clock::now() + t_.keep_alive;
            bool pass_done = false;
            while (!pass_done) {
                if (auto frame = conn.take()) {
                    if (auto next = on_frame(std::move(*frame))) return *next;
                    pass_done = true;
                    continue;
                }
                auto taken = outbox.take_until(deadline);
                switch (taken.what) {
                    case Outbox::Took::poked: break;
                    case Outbox::Took::ended: return Next::end;
                    case Outbox::Took::text:
                        if (!conn.send_text(std::move(taken.text))) return send_failed(conn);
                        pass_done = true;
                        break;
                    case Outbox::Took::deadline:
                        if (!conn.send_text(std::string(keep_alive_text))) return send_failed(conn);
                        pass_done = true;
                        break;
                }
            }
        }
    }

    // The frames that came before the connection failed still count, its Close above all:
    // one with 4401 leads to the session check.
    Next send_failed(ws::Connection& conn) {
        while (auto frame = conn.take()) {
            if (task_->stopped()) return Next::end;
            if (auto next = on_frame(std::move(*frame))) return *next;
        }
        return task_->stopped() ? Next::end : Next::wait;
    }

    // None to stay in the loop.
    std::optional<Next> on_frame(ws::Frame frame) {
        using Kind = ws::Frame::Kind;
        switch (frame.kind) {
            case Kind::text: {
                const bool large = frame.data.size() >= large_message;
                // The text goes as soon as it is read: a long friend list is held once, as events.
                auto event = api::types::read_ws_event(std::exchange(frame.data, {}));
                // One too large to read ends its connection, as one past the size limit does.
                if (!event && json::too_large(event.error())) return Next::wait;
                if (event && event->type() == "session_revoked") return revoked();
                if (event) handle_event(*task_, std::move(*event));  // an unreadable one is dropped
                // The many small blocks of a large message stay with the process unless handed back.
                if (large) malloc_trim(0);
                return std::nullopt;
            }
            case Kind::close: return frame.close_code == close_unauthorized ? Next::check_session : Next::wait;
            case Kind::ended: return Next::wait;
            case Kind::binary:
            case Kind::ping:  // the pong went out as the ping arrived
            case Kind::pong: return std::nullopt;
        }
        return std::nullopt;
    }

    Next check_session() {
        auto me = api::request_me(*setup_.api, "GET", "/me");
        if (task_->stopped()) return Next::end;
        if (!me && me.error().kind() == AppError::Kind::unauthorized) return ended();
        return Next::wait;
    }

    Next revoked() {
        (void)api::set_session(*setup_.api, std::nullopt);
        if (task_->stopped()) return Next::end;
        api::emit_signed_out(*setup_.api);
        return ended();
    }

    Next ended() {
        emit_connection_state(*task_, ConnectionState::offline, std::nullopt);
        return Next::end;
    }

    // False when the task is to end.
    bool wait() {
        const auto drawn = jitter(t_, backoff_);
        const std::chrono::milliseconds length = static_cast<std::int64_t>(backoff_) * t_.second + drawn;
        // Recorded before the page hears of it: whoever sees "offline" finds the plan.
        task_->plan_wait({backoff_, drawn, length});
        emit_connection_state(*task_, ConnectionState::offline, backoff_);
        // Counted from the event on: the wait is never shorter than the page was told.
        const auto until = Clock::now() + length;
        Outbox& outbox = *task_->outbox();
        for (;;) {
            auto taken = outbox.take_until(until);
            if (taken.what == Outbox::Took::ended) return false;
            if (taken.what == Outbox::Took::deadline) return true;
            // An own status sent meanwhile is dropped; the next connection sends the last one.
        }
    }

    std::shared_ptr<Task> task_;
    SocketSetup setup_;
    const Timing t_;
    std::uint64_t backoff_ = 1;
};

}  // namespace

Timing Timing::scaled(double factor) const {
    auto scale = [factor](std::chrono::milliseconds d) {
        return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * factor));
    };
    return {scale(keep_alive),  scale(close_limit),  scale(second),
            scale(jitter_step), scale(mock_connect), scale(mock_period)};
}

Timing timing() {
    std::lock_guard lock(timing_mutex);
    return current_timing;
}

void set_timing(const Timing& t) {
    std::lock_guard lock(timing_mutex);
    current_timing = t;
}

void run_socket(const std::shared_ptr<Task>& task, SocketSetup setup) { Socket(task, std::move(setup)).run(); }

}  // namespace qelm::presence
