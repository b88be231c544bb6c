// The service client: twenty mock requests started together must overlap (each waits its
// simulated 140 ms on its own, so the batch takes about 140 ms, not 20 x 140 ms), and the
// cost of one request over loopback on a reused connection.
#include <benchmark/benchmark.h>

#include <future>
#include <vector>

#include "systems/api/client.hpp"
#include "platform/runtime.hpp"
#include "support/fake_service.hpp"
#include "app/recording_handle.hpp"

namespace {

using namespace qelm;

void twenty_concurrent_mock_requests(benchmark::State& state) {
    // Nothing listens at the base: the mock must answer everything.
    auto client = api::ApiClient::create(std::make_shared<app::RecordingHandle>(),
                                         "http://127.0.0.1:" + std::to_string(test::closed_port()), true)
                      .value();
    for (auto _ : state) {
        std::vector<std::future<bool>> done;
        for (int i = 0; i < 20; ++i) {
            auto p = std::make_shared<std::promise<bool>>();
            done.push_back(p->get_future());
            runtime::spawn([client, p] {
                p->set_value(api::send_request(*client, api::ApiRequest{"GET", "/health", {}, std::nullopt, {}}).has_value());
            });
        }
        for (auto& d : done)
            if (!d.get()) state.SkipWithError("a mock request failed");
    }
    state.counters["serial_ms"] = 20 * 140;
}

void loopback_request(benchmark::State& state) {
    test::FakeService service;
    service.reply("GET", "/health", 200, R"({"status":"ok"})");
    auto client = api::ApiClient::create(std::make_shared<app::RecordingHandle>(), service.base(), false).value();
    for (auto _ : state) {
        auto r = api::send_request(*client, api::ApiRequest{"GET", "/health", {}, std::nullopt, {}});
        if (!r) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK(twenty_concurrent_mock_requests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(loopback_request)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
