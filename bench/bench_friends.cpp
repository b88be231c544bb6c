// friends_get asks for the friends and the blocks at once, so with both routes 200 ms slow it
// takes about one request's time (target: at most 1.2 x one GET /me/friends alone, measured
// in the same run). And the time from a "hello" with 1,000 friends reaching the presence
// connection to its 1,000th "friends://event". And what a "hello" at the message size limit
// costs in memory: the resident size before, at the peak, and after each of three (run it
// alone, `--benchmark_filter=hello_at_the_size_limit_memory`, since the peak is the process's).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <thread>

#include "app/recording_handle.hpp"
#include "commands/social.hpp"
#include "platform/ws.hpp"
#include "state/state.hpp"
#include "support/fake_service.hpp"
#include "support/ws_server.hpp"
#include "systems/api/client.hpp"
#include "systems/api/session.hpp"
#include "workflows/presence/presence.hpp"

namespace {

using namespace qelm;
using namespace std::chrono_literals;

struct SlowService {
    test::FakeService service;
    std::shared_ptr<AppState> st = std::make_shared<AppState>();

    SlowService() {
        auto slow = [](std::string body) {
            return [body](const httplib::Request&, httplib::Response& res) {
                std::this_thread::sleep_for(200ms);
                res.set_content(body, "application/json");
            };
        };
        service.route("GET", "/me/friends", slow(R"({"friends":[{"user_id":"u1","display_name":"Ann"}]})"));
        service.route("GET", "/me/blocks", slow("[]"));
        st->handle = std::make_shared<app::RecordingHandle>();
        st->api = api::ApiClient::create(st->handle, service.base(), false).value();
        st->api->put_session(api::StoredSession{"tok", "ref", 0});
    }
};

void friends_get_both_slow(benchmark::State& state) {
    SlowService s;
    for (auto _ : state)
        if (!commands::social::friends_get(*s.st)) state.SkipWithError("friends_get failed");
}

void one_friends_request_alone(benchmark::State& state) {
    SlowService s;
    for (auto _ : state)
        if (!api::request_authed<api::types::FriendsResp>(*s.st->api, "GET", "/me/friends"))
            state.SkipWithError("request failed");
}

// A hello with friends "u0", "u1", ... : `count` of them, or as many as fit in `max_bytes`.
// Answers the message and how many it holds.
std::pair<std::string, std::size_t> hello_of(std::size_t count, std::size_t max_bytes) {
    std::string hello = R"({"type":"hello","user_id":"me","friends":[)";
    std::size_t n = 0;
    for (; n < count; ++n) {
        std::string entry =
            (n ? "," : "") + std::string(R"({"user_id":"u)") + std::to_string(n) + R"(","status":"online"})";
        if (hello.size() + entry.size() + 2 > max_bytes) break;
        hello += entry;
    }
    return {hello + "]}", n};
}

// A presence connection to the local stand-in, from `connect` until the rig goes.
template <class Handle>
struct PresenceRig {
    test::TempDir dir;
    test::TestCert cert{dir};
    test::WsServer server{cert};
    test::FakeService service;
    std::shared_ptr<Handle> handle = std::make_shared<Handle>();
    std::stop_source stop;
    std::shared_ptr<presence::Outbox> outbox = std::make_shared<presence::Outbox>(stop.get_token());
    presence::Sender sender{outbox};
    std::thread runner;

    bool connect() {
        auto client = api::ApiClient::create(handle, service.base(), false).value();
        client->put_session(api::StoredSession{"tok", "ref", 0});
        auto task = std::make_shared<presence::Task>(handle, outbox);
        runner = std::thread([this, client, task] {
            presence::run_socket(task, {client, server.url(), cert.cert().string(), std::make_shared<PresenceLast>()});
        });
        return server.wait_connections(1, 10s);
    }
    ~PresenceRig() {
        stop.request_stop();
        if (runner.joinable()) runner.join();
    }
};

void hello_with_1000_friends(benchmark::State& state) {
    PresenceRig<app::RecordingHandle> rig;
    auto [hello, n] = hello_of(1000, ws::max_message_size);
    std::atomic<std::size_t> events{0};
    rig.handle->on_event([&](const auto& e) {
        if (e.name == "friends://event") ++events;
    });
    if (!rig.connect()) state.SkipWithError("no connection");
    for (auto _ : state) {
        events = 0;
        rig.server.send_text(hello);
        while (events < n) std::this_thread::yield();
    }
}

// Counts the friends events and keeps nothing of them.
class CountingHandle : public app::RecordingHandle {
public:
    std::atomic<std::size_t> friends{0};
    void emit(std::string_view event, const json::Value& payload) override {
        if (event == "friends://event") ++friends;
        else RecordingHandle::emit(event, payload);
    }
};

// VmRSS or VmHWM of this process, in MiB.
double status_mib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024;
    return 0;
}

void hello_at_the_size_limit_memory(benchmark::State& state) {
    PresenceRig<CountingHandle> rig;
    auto [hello, n] = hello_of(std::numeric_limits<std::size_t>::max(), ws::max_message_size);
    if (!rig.connect()) state.SkipWithError("no connection");
    state.counters["friends"] = static_cast<double>(n);
    state.counters["rss_before_MiB"] = status_mib("VmRSS:");
    for (auto _ : state) {
        rig.handle->friends = 0;
        rig.server.send_text(hello);
        while (rig.handle->friends < n) std::this_thread::sleep_for(1ms);
    }
    // Messages are handled in order: once this one is out, the last hello is done with.
    rig.server.send_text(R"({"type":"presence","user_id":"last","status":"online"})");
    while (rig.handle->friends < n + 1) std::this_thread::sleep_for(1ms);
    state.counters["peak_MiB"] = status_mib("VmHWM:");
    state.counters["rss_after_MiB"] = status_mib("VmRSS:");
}

}  // namespace

BENCHMARK(friends_get_both_slow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(one_friends_request_alone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(hello_with_1000_friends)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(hello_at_the_size_limit_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
