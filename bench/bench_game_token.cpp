// The game token of a signed-in account while its cached token is still good: 200 calls of
// valid_game_token beside 200 plain reads of the same secret, in one run, so the price of
// the provider's own work (account lookup, reading the cached record) shows as a ratio.
// Needs a Secret Service: run it through bench/game_token.sh.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "support/test_app.hpp"
#include "systems/api/secrets.hpp"
#include "systems/microsoft/accounts.hpp"
#include "workflows/microsoft/sign_in.hpp"

namespace {

using namespace qelm;
using Clock = std::chrono::steady_clock;

constexpr int calls = 200;

template <class F>
double millis_of(F&& f) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        if (!f()) throw std::runtime_error("a call failed");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    test::TestApp app;
    auto st = app.start().value();
    const std::string uuid = "0123456789abcdef0123456789abcdef";
    if (!microsoft::upsert_account(*st, McAccount{uuid, "Alex", std::nullopt, 1, false, false})) return 1;
    McToken token{std::string(1800, 't'), fsutil::now_unix() + 86400};  // a real token's size
    if (!api::write_secret(microsoft::token_entry(uuid), json::write(json::to_value(token)))) {
        std::fprintf(stderr, "no Secret Service: run this through bench/game_token.sh\n");
        return 1;
    }
    // Warm both roads once, then alternate them so drift hits both alike.
    (void)microsoft::valid_game_token(*st, uuid);
    (void)api::read_secret(microsoft::token_entry(uuid));
    double provider = 0, plain = 0;
    for (int round = 0; round < 2; ++round) {
        plain += millis_of([&] { return api::read_secret(microsoft::token_entry(uuid)).has_value(); });
        provider += millis_of([&] { return microsoft::valid_game_token(*st, uuid).has_value(); });
    }
    fmt::print("{} plain reads of the secret:      {:8.1f} ms\n", 2 * calls, plain);
    fmt::print("{} valid_game_token (cached):      {:8.1f} ms\n", 2 * calls, provider);
    fmt::print("ratio: {:.3f} (goal: at most 1.25)\n", provider / plain);
    return 0;
}
