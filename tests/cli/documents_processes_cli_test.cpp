// Changes of settings.json and accounts.json from qelm-cli processes at once, as a qelm-cli beside
// the launcher makes them: each change reads, changes and stores its document under that
// document's lock, from what is stored, so no process's change undoes another's; readings never
// wait for that lock.
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/live_script.hpp"
#include "cli_secret_service/mock_cli.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/held_lock.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A mock home, whose accounts keep no secrets, with two accounts "u1" and "u2" and "u1" selected.
struct Documents {
    MockCli cli;

    Documents() {
        cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
        reset();
    }
    fs::path settings() const { return cli.app_dir() / "settings.json"; }
    fs::path accounts() const { return cli.app_dir() / "accounts.json"; }
    json::Value stored(const fs::path& file) const { return json::parse(TempDir::read(file)).value(); }
    void reset() const {
        fs::create_directories(cli.app_dir());
        std::ofstream(settings()) << R"({"selected_account": "u1", "autostart_applied": true})";
        std::ofstream(accounts()) << R"([
  {"uuid": "u1", "name": "One", "skin_url": null, "added_at": 1, "needs_reauth": false, "mock": true},
  {"uuid": "u2", "name": "Two", "skin_url": null, "added_at": 2, "needs_reauth": false, "mock": true}
])";
    }
};

using Command = std::pair<const char*, json::Value>;

ProcessResult run(Cli& cli, const Command& c) { return cli.run({c.first, json::write(c.second)}); }

TEST(DocumentsProcesses, TwoProcessesChangingOneDocumentAtOnceBothLandEveryTime) {
    struct Row {
        const char* what;
        Command first, second;
        std::function<void(const Documents&)> check;
    };
    const Row rows[] = {
        {"settings: a profile selected beside an account",
         {"profile_select", args({{"id", "default"}})},
         {"mc_select_account", args({{"uuid", "u2"}})},
         [](const Documents& home) {
             const json::Value s = home.stored(home.settings());
             EXPECT_EQ(s["selected_profile"], "default");
             EXPECT_EQ(s["selected_account"], "u2");
         }},
        // Each removal also selects from the accounts it finds left: the last one finds none.
        {"accounts: one removed beside the other",
         {"mc_remove_account", args({{"uuid", "u1"}})},
         {"mc_remove_account", args({{"uuid", "u2"}})},
         [](const Documents& home) {
             EXPECT_EQ(home.stored(home.accounts()), json::Value::array());
             EXPECT_EQ(home.stored(home.settings())["selected_account"], nullptr);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Documents home;
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(fmt::format("trial {}", trial));
            home.reset();
            auto first = std::async(std::launch::async, [&] { return run(home.cli, row.first); });
            auto second = std::async(std::launch::async, [&] { return run(home.cli, row.second); });
            for (ProcessResult r : {first.get(), second.get()}) ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            row.check(home);
            if (::testing::Test::HasFailure()) break;
        }
    }
}

// One process's copies in memory follow what it stored: a change it makes after another
// process's starts from that one, and what it answers and lists afterwards holds both.
TEST(DocumentsProcesses, AChangeStartsFromWhatAnotherProcessStoredAndLeavesThatInMemory) {
    Documents home;
    LiveScript later(home.cli);
    auto answer = [&](long id, const char* command, json::Value arguments) {
        later.send(args({{"cmd", command}, {"args", std::move(arguments)}, {"id", id}}));
        for (auto until = steady_clock::now() + 60s; !later.answered(id) && steady_clock::now() < until;)
            later.read(100ms);
        EXPECT_TRUE(later.answered(id)) << command;
        return later.answered(id) ? ok(later.answers().at(id)) : json::Value();
    };
    // Read by the script's process before the other one changes anything.
    EXPECT_EQ(answer(0, "mc_accounts", json::Value::object()).size(), 2u);

    for (const Command& other :
         {Command{"profile_select", args({{"id", "default"}})}, Command{"mc_remove_account", args({{"uuid", "u2"}})}}) {
        const ProcessResult r = run(home.cli, other);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    const json::Value saved = answer(1, "mc_select_account", args({{"uuid", "u1"}}));
    EXPECT_EQ(saved["selected_profile"], "default");
    EXPECT_EQ(answer(2, "settings_get", json::Value::object()), saved);

    // A removal of an account that is not there still stores the list: the other's removal stands.
    answer(3, "mc_remove_account", args({{"uuid", "nobody"}}));
    const json::Value listed = answer(4, "mc_accounts", json::Value::object());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["uuid"], "u1");
    EXPECT_EQ(home.stored(home.accounts()).size(), 1u);
    EXPECT_EQ(later.finish(), 0);
}

// While another process holds both documents' locks, the readings answer at once, and a change of
// each gives up once the lock's limit has passed, naming what is busy, and changes nothing.
TEST(DocumentsProcesses, WhileAnotherProcessHoldsTheLocksReadingsAnswerAndChangesGiveUpAfterTenSeconds) {
    Documents home;
    const std::string settings_before = TempDir::read(home.settings());
    const std::string accounts_before = TempDir::read(home.accounts());
    HeldLock settings_lock(home.cli.app_dir() / ".qelm-settings.lock");
    HeldLock accounts_lock(home.cli.app_dir() / ".qelm-accounts.lock");
    auto timed = [&](Command c) {
        return std::async(std::launch::async, [&home, c] {
            const auto t0 = steady_clock::now();
            ProcessResult r = run(home.cli, c);
            return std::pair(r, steady_clock::now() - t0);
        });
    };
    auto settings_read = timed({"settings_get", json::Value::object()});
    auto accounts_read = timed({"mc_accounts", json::Value::object()});
    auto settings_change = timed({"profile_select", args({{"id", "default"}})});
    auto accounts_change = timed({"mc_remove_account", args({{"uuid", "u2"}})});

    for (auto* reading : {&settings_read, &accounts_read}) {
        auto [r, took] = reading->get();
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // One that waited for the lock would have taken its whole limit.
        EXPECT_LT(took, fsutil::lock_wait_limit);
    }
    const std::pair<std::future<std::pair<ProcessResult, steady_clock::duration>>*, const char*> changes[] = {
        {&settings_change, "Settings are being changed - try again in a moment"},
        {&accounts_change, "Minecraft accounts are being changed - try again in a moment"},
    };
    for (const auto& [change, busy] : changes) {
        auto [r, took] = change->get();
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        expect_err(lines(r.out).back(), "conflict", busy);
        EXPECT_GE(took, fsutil::lock_wait_limit - 100ms);
    }
    EXPECT_EQ(TempDir::read(home.settings()), settings_before);
    EXPECT_EQ(TempDir::read(home.accounts()), accounts_before);
}

}  // namespace
}  // namespace qelm::test
