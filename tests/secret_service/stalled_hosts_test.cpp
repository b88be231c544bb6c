// Every outside host an install, a mod install or an update reads, held by a local server that
// sends its headers and one byte and then nothing, or one byte every 2 s: each ends with a
// `network` error once the stall limit passed, leaves nothing locked, and the next try works.
// A cancel ends an install in any of its steps at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "app/dispatch.hpp"
#include "commands/app.hpp"
#include "commands/game.hpp"
#include "core/build_config.hpp"
#include "platform/crypto.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "support/client_release.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/mojang_mirror.hpp"
#include "support/signing_key.hpp"
#include "support/test_app.hpp"
#include "support/test_cert.hpp"
#include "systems/api/mock/mock.hpp"
#include "systems/installer/mojang.hpp"
#include "systems/installer/runtime.hpp"
#include "systems/microsoft/xbox.hpp"
#include "systems/updater/updater.hpp"
#include "workflows/microsoft/sign_in.hpp"
#include "workflows/mods/planner.hpp"

namespace qelm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The service, Microsoft's and Mojang's hosts, the mod catalogue and the update server, all one
// local HTTPS server; an account signed in; a build, a mod and an update published.
class OutsideHosts : public ::testing::Test {
protected:
    explicit OutsideHosts(TransferTimings timings) {
        app.timings = timings;
        app.vars["QELM_DEV"] = "1";
        app.vars["QELM_API_BASE"] = service.base();
        app.vars["QELM_TEST_CA_FILE"] = cert.cert().string();
        app.vars["QELM_RELEASE_PUBKEY"] = crypto::base64_encode(key.raw_public_key());
        app.vars["QELM_UPDATER_PUBKEY"] = key.public_key_base64();
    }

    void SetUp() override {
        st = app.start().value();
        Endpoints& ep = st->config.endpoints;
        ep = mirror.endpoints();
        ep.identity = ep.xbox_user = ep.xsts = ep.game_services = ep.session_server = service.base();
        service.reply("POST", "/user/authenticate", 200, R"({"Token":"u","DisplayClaims":{"xui":[{"uhs":"h"}]}})");
        service.reply("POST", "/xsts/authorize", 200, R"({"Token":"x","DisplayClaims":{"xui":[{"uhs":"h"}]}})");
        service.reply("POST", "/authentication/login_with_xbox", 200,
                      R"({"access_token":"game-1","expires_in":86400})");
        serve_profile();
        ASSERT_TRUE(microsoft::complete_sign_in(*st, {"ms-1", "refresh-1", 0}));
        publish_build();
        publish_mod();
        publish_update();
    }

    void serve_profile() {
        service.reply("GET", "/minecraft/profile", 200, R"({"id":"uuid-1","name":"Alex","skins":[]})");
    }
    void publish_build() { test::publish_client_release(service, key, "1.0.0", build); }
    // What Mojang's hosts serve, by path.
    std::map<std::string, std::string> mojang_files() const {
        return {
            {std::string(installer::mojang::version_manifest_path), mirror.manifest},
            {test::MojangMirror::version_path, mirror.version_json},
            {test::MojangMirror::asset_index_path, mirror.asset_index},
            {test::MojangMirror::client_jar_path, mirror.client_jar},
            {std::string(installer::runtime::index_path), mirror.runtime_index},
            {test::MojangMirror::runtime_manifest_path, mirror.runtime_manifest},
            {test::MojangMirror::server_jar_path, mirror.server_jar},
        };
    }
    // The answer at `path` as it is published, so a resumed download asks for the rest of it.
    std::string body_at(const std::string& path) const {
        auto files = mojang_files();
        auto it = files.find(path);
        return it == files.end() ? long_body : it->second;
    }
    // Serves the answer at `path` as published again.
    void restore(const std::string& path) {
        if (path == "/releases/stable/manifest" || path.starts_with("/files/1.0.0/")) return publish_build();
        if (path == "/minecraft/profile") return serve_profile();
        if (path == mod_path) return publish_mod();
        if (path == update_document_path || path == update_path) return publish_update();
        service.reply("GET", path, 200, mojang_files().at(path), {{"Content-Type", "application/json"}});
    }

    // A mod of the profile "p", its package served under /files/.
    void publish_mod() {
        fs::create_directories(st->paths.profiles_dir);
        fsutil::write_file(st->paths.profiles_dir / "p.json", R"({"id":"p"})").value();
        const std::string bytes = api::mock::build_mod_package("slow-mod", "1.0", json::Value::object()).value();
        json::Value meta = {{"id", "slow-mod"},
                            {"version", "1.0"},
                            {"depends", json::Value::object()},
                            {"breaks", json::Value::object()},
                            {"provides", json::Value::array()}};
        json::Value version = {{"version", "1.0"},
                               {"file_url", service.base() + mod_path},
                               {"file_name", "slow-mod-1.0.qelmm"},
                               {"sha256", crypto::sha256_hex(bytes)},
                               {"size", bytes.size()},
                               {"metadata", meta}};
        service.reply("GET", "/mods/slow-mod/versions", 200, json::write(json::Value::array({version})));
        service.reply("GET", mod_path, 200, bytes, {{"Content-Type", "application/octet-stream"}});
    }

    // A newer launcher, signed with the updater key.
    void publish_update() {
        json::Value doc = {{"version", "99.0.0"},
                           {"url", service.base() + update_path},
                           {"signature", crypto::base64_encode(key.sign(update_bytes))}};
        service.reply("GET", update_document_path, 200, json::write(doc));
        service.reply("GET", update_path, 200, update_bytes, {{"Content-Type", "application/octet-stream"}});
    }

    Result<json::Value> install() {
        return commands::game::game_install(*st, {st->install_cancel.take()}, "default", false);
    }
    Result<mods::InstallOutcome> install_mod() {
        return mods::plan_and_install(*app.handle, *st, "p", "slow-mod", std::nullopt, false);
    }
    Status update() {
        const updater::UpdaterConfig config = commands::app::updater_config(*st);
        auto offered = updater::check(config);
        if (!offered) return fail(offered.error());
        if (!*offered) return fail(AppError::not_found("No update available"));
        return updater::download_and_install(config, **offered, update_target, lib::FileIdentity::of(update_target),
                                             [](std::uint64_t, auto) {});
    }

    fs::path root() const { return st->paths.data_root; }
    std::string last_phase() const {
        const auto events = app.handle->events();
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == "install://progress") return it->payload["phase"].get<std::string>();
        return "";
    }

    test::TempDir certs;
    test::TestCert cert{certs};
    test::FakeService service{cert};
    test::MojangMirror mirror{service};
    test::SigningKey key;
    test::TestApp app;
    std::shared_ptr<AppState> st;
    // Long enough that no trickle brings it whole while the test runs.
    const std::string long_body = std::string(4096, 'c');
    const std::vector<test::BuildFile> build = {{"qelm", "#!/bin/sh\necho qelm\n", true}, {"lib/core.jar", long_body}};
    const std::string mod_path = "/files/slow-mod-1.0.qelmm";
    const std::string update_document_path = "/releases/launcher/linux/x86_64/" + std::string(build::version);
    const std::string update_path = "/files/launcher-99.0.0";
    const std::string update_bytes = "#!/bin/sh\necho new launcher\n";
    const fs::path update_target = certs / "launcher";
};

// ---- stalled hosts ------------------------------------------------------------------

enum class Outcome : std::uint8_t {
    fails,  // the install ends with the error
    goes_on,  // a singleplayer file: the install ends well without it, and says why
    mod_fails,
    update_fails,
};

struct Host {
    const char* name;
    std::string path;
    Outcome outcome;
    int attempts = 1;  // the downloader's files are tried four times
};

const Host hosts[] = {
    {"release manifest", "/releases/stable/manifest", Outcome::fails},
    {"version manifest", std::string(installer::mojang::version_manifest_path), Outcome::fails},
    {"version document", test::MojangMirror::version_path, Outcome::fails},
    {"asset index", test::MojangMirror::asset_index_path, Outcome::fails},
    {"client file", "/files/1.0.0/lib/core.jar", Outcome::fails, 4},
    {"client jar", test::MojangMirror::client_jar_path, Outcome::fails, 4},
    {"runtime index", std::string(installer::runtime::index_path), Outcome::goes_on},
    {"runtime manifest", test::MojangMirror::runtime_manifest_path, Outcome::goes_on},
    {"server jar", test::MojangMirror::server_jar_path, Outcome::goes_on, 4},
    {"mod package", "/files/slow-mod-1.0.qelmm", Outcome::mod_fails},
    {"update document", "/releases/launcher/linux/x86_64/" + std::string(build::version), Outcome::update_fails},
    {"update", "/files/launcher-99.0.0", Outcome::update_fails},
};

enum class Stall : std::uint8_t { silence, trickle };
void PrintTo(Stall s, std::ostream* os) { *os << (s == Stall::silence ? "silence" : "trickle"); }

class StalledHost : public OutsideHosts, public ::testing::WithParamInterface<std::tuple<std::size_t, Stall>> {
protected:
    // Scaled from 30 s, still longer than the trickle's 2 s between two bytes, so only a limit
    // on the rate catches it; the downloader's pauses between attempts all but gone.
    StalledHost() : OutsideHosts({.retry_base = 1ms, .stall = 3s}) {}
};

TEST_P(StalledHost, EndsWithANetworkErrorAndTheNextTryWorks) {
    const Host& h = hosts[std::get<0>(GetParam())];
    const Stall stall = std::get<1>(GetParam());
    // Every answer, retries included, stalls after its first byte.
    service.serve_file(h.path, {.body = body_at(h.path),
                                .stall_at = 1,
                                .stall = 10min,
                                .stall_times = 1000,
                                .trickle = stall == Stall::trickle ? 2s : 0ms});

    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    auto running = std::async(std::launch::async, [&]() -> Status {
        switch (h.outcome) {
            case Outcome::fails:
            case Outcome::goes_on: {
                auto r = install();
                if (!r) return fail(r.error());
                return {};
            }
            case Outcome::mod_fails: {
                auto r = install_mod();
                if (!r) return fail(r.error());
                return {};
            }
            case Outcome::update_fails: return update();
        }
        return {};
    });
    // Each attempt ends once the limit has passed, counted by libcurl over up to 5 s of history;
    // well before the real 30 s limit of a single attempt.
    const auto limit = h.attempts * (3s + 5s) + 10s;
    const bool ended = running.wait_for(limit) == std::future_status::ready;
    if (!ended) service.end_stalls();
    const Status r = running.get();
    const auto took = Clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "still waiting after " << limit.count() << " s";
    EXPECT_GE(took, 3s) << "not before the stall limit";

    switch (h.outcome) {
        case Outcome::fails:
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), AppError::network("timed out")) << r.error().debug();
            EXPECT_EQ(last_phase(), "failed");
            EXPECT_FALSE(fs::exists(root() / "installed.json"));
            break;
        case Outcome::goes_on:
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_NE(err.find("[installer] singleplayer files unavailable: " +
                               AppError::network("timed out").display() + "\n"),
                      std::string::npos)
                << err;
            EXPECT_EQ(last_phase(), "done");
            break;
        case Outcome::mod_fails:
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), AppError::network("timed out")) << r.error().debug();
            break;
        case Outcome::update_fails:
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), AppError::network("update: timed out")) << r.error().debug();
            EXPECT_FALSE(fs::exists(update_target));
            break;
    }

    // Nothing stays locked: the next try of the same work goes through.
    restore(h.path);
    switch (h.outcome) {
        case Outcome::fails:
        case Outcome::goes_on: {
            auto again = install();
            ASSERT_TRUE(again) << again.error().debug();
            auto index = installer::InstalledIndex::from_json(test::TempDir::read(root() / "installed.json")).value();
            EXPECT_TRUE(index.channels.at("stable").java);
            EXPECT_TRUE(index.channels.at("stable").server_jar);
            break;
        }
        case Outcome::mod_fails: {
            auto again = install_mod();
            ASSERT_TRUE(again) << again.error().debug();
            break;
        }
        case Outcome::update_fails: {
            auto again = update();
            ASSERT_TRUE(again) << again.error().debug();
            EXPECT_EQ(test::TempDir::read(update_target), update_bytes);
            break;
        }
    }
}

std::string host_row_name(const ::testing::TestParamInfo<std::tuple<std::size_t, Stall>>& info) {
    std::string name = hosts[std::get<0>(info.param)].name;
    for (char& c : name)
        if (c == ' ') c = '_';
    return name + (std::get<1>(info.param) == Stall::silence ? "_silent" : "_trickling");
}

INSTANTIATE_TEST_SUITE_P(EveryOutsideHost, StalledHost,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(hosts)),
                                            ::testing::Values(Stall::silence, Stall::trickle)),
                         host_row_name);

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t n = 0;
    while (io >> key >> n)
        if (key == "rchar:") return n;
    return 0;
}

// ---- a cancel in each step ------------------------------------------------------------

class InstallCancel : public OutsideHosts {
protected:
    // The real stall limit: only the cancel can end a held step in time.
    InstallCancel() : OutsideHosts(TransferTimings{}) {}

    // Cancels once `held` holds and answers the install's result and how long it took from
    // the cancel on.
    std::pair<Result<json::Value>, Clock::duration> cancel_when(const std::function<bool()>& held) {
        auto running = std::async(std::launch::async, [&] { return install(); });
        const bool reached = test::eventually(held, 30s);
        const auto cancelled_at = Clock::now();
        EXPECT_TRUE(commands::game::game_cancel_install(*st));
        const bool ended = running.wait_for(20s) == std::future_status::ready;
        if (!ended) service.end_stalls();
        auto r = running.get();
        const auto took = Clock::now() - cancelled_at;
        EXPECT_TRUE(reached) << "the step was never reached";
        EXPECT_TRUE(ended) << "still running 20 s after the cancel";
        return {std::move(r), took};
    }
};

TEST_F(InstallCancel, EndsAHeldRequestInEveryStep) {
    const std::pair<const char*, std::string> rows[] = {
        {"release manifest", "/releases/stable/manifest"},
        {"ownership", "/minecraft/profile"},
        {"version manifest", std::string(installer::mojang::version_manifest_path)},
        {"version document", test::MojangMirror::version_path},
        {"asset index", test::MojangMirror::asset_index_path},
        {"downloads", "/files/1.0.0/lib/core.jar"},
        {"runtime index", std::string(installer::runtime::index_path)},
        {"runtime manifest", test::MojangMirror::runtime_manifest_path},
        {"runtime downloads", test::MojangMirror::server_jar_path},
    };
    for (const auto& [step, path] : rows) {
        SCOPED_TRACE(step);
        // A cached copy of each document would let the step go on without its host.
        for (const char* dir : {"shared", "builds"}) fs::remove_all(root() / dir);
        fs::remove(root() / "installed.json");
        service.serve_file(path, {.body = body_at(path), .stall_at = 1, .stall = 10min, .stall_times = 1});
        service.clear_log();
        auto [r, took] = cancel_when([&] { return service.count("GET", path) > 0; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::cancelled()) << r.error().debug();
        // The host stalls for ten minutes: a cancel looked at once a second ends the step long
        // before, on a machine however busy.
        EXPECT_LT(took, 60s);
        EXPECT_EQ(last_phase(), "cancelled");
        EXPECT_FALSE(fs::exists(root() / "installed.json"));
        restore(path);
        auto again = install();
        ASSERT_TRUE(again) << again.error().debug();
    }
}

// A cancel that comes right after an install or a launch command, while the command is still on its
// way to the install (0 ms: before its task has even started), ends the install as a later one
// does: the command takes the cancel as it comes, and nothing clears it when the install starts.
TEST_F(InstallCancel, ACancelRightAfterTheCommandEndsTheInstall) {
    const std::string path = "/releases/stable/manifest";
    const auto send = [&](std::string_view command, json::Value args) {
        auto answered = std::make_shared<std::promise<app::Answer>>();
        app::dispatch(*st, command, args, [answered](app::Answer a) { answered->set_value(std::move(a)); });
        return answered->get_future();
    };
    for (const char* command : {"game_install", "game_launch"}) {
        for (const auto after : {0ms, 50ms, 100ms}) {
            SCOPED_TRACE(fmt::format("{}, cancelled {} ms after it", command, after.count()));
            service.serve_file(path, {.body = body_at(path), .stall_at = 1, .stall = 10min, .stall_times = 1});
            json::Value args = {{"profile_id", "default"}};
            if (std::string_view(command) == "game_install") args["verify"] = false;
            auto running = send(command, args);
            std::this_thread::sleep_for(after);
            auto cancelled = send("game_cancel_install", json::Value::object());
            ASSERT_EQ(cancelled.wait_for(0s), std::future_status::ready) << "the cancel runs at once";
            EXPECT_EQ(std::get<json::Value>(cancelled.get().outcome), nullptr);
            // A lost cancel leaves the install to the service's 20 s limit, and ends it as `network`.
            const bool ended = running.wait_for(10s) == std::future_status::ready;
            if (!ended) service.end_stalls();
            const app::Answer answer = running.get();
            EXPECT_TRUE(ended) << "still running 10 s after the cancel";
            ASSERT_TRUE(std::holds_alternative<AppError>(answer.outcome));
            EXPECT_EQ(std::get<AppError>(answer.outcome), AppError::cancelled())
                << std::get<AppError>(answer.outcome).debug();
            EXPECT_EQ(last_phase(), "cancelled");
            EXPECT_TRUE(lib::running_games_snapshot(*st).empty());
        }
    }
    // A cancel with no command after it is forgotten: the next install runs to its end.
    restore(path);
    send("game_cancel_install", json::Value::object()).get();
    auto installed = send("game_install", {{"profile_id", "default"}, {"verify", false}}).get();
    ASSERT_TRUE(std::holds_alternative<json::Value>(installed.outcome));
}

// A cancel while the resources are extracted or checked against the jar, however large one of
// its entries: the step ends within about a second, "cancelled", with no staging folder left
// and the resources as they were, and the next install goes through.
TEST_F(InstallCancel, EndsTheExtractionAndTheVerifyWhateverTheEntries) {
    constexpr std::uint64_t big = std::uint64_t{480} << 20;
    const fs::path resources = root() / "shared/versions/26.3/resources";
    const fs::path staging = root() / "shared/versions/26.3/resources.partial";
    const fs::path zeros = staging / test::MojangMirror::zeros_entry;
    auto size_of = [](const fs::path& p) {
        std::error_code ec;
        auto n = fs::file_size(p, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    struct Row {
        const char* name;
        test::MojangMirror::Options jar;
        bool verify;  // the resources stand whole, and are checked against the jar
    };
    const Row rows[] = {
        {"an extraction of many small entries", {.more_resources = 4000}, false},
        {"an extraction of one entry of 480 MiB", {.zero_bytes = big}, false},
        {"a verify of one entry of 480 MiB", {.zero_bytes = big}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* dir : {"shared", "builds"}) fs::remove_all(root() / dir);
        fs::remove(root() / "installed.json");
        test::MojangMirror jar{service, row.jar};
        if (row.verify) {
            ASSERT_TRUE(install());
        }
        const std::string installed = test::TempDir::read(root() / "installed.json");
        service.clear_log();
        const std::size_t from = app.handle->events().size();
        auto phase_since = [&](std::string_view phase) {
            auto events = app.handle->events();
            for (std::size_t i = from; i < events.size(); ++i)
                if (events[i].name == "install://progress" && events[i].payload["phase"] == phase) return true;
            return false;
        };

        std::uintmax_t written_at_cancel = 0, written_after = 0;
        std::uint64_t read_at_cancel = 0;
        if (row.verify) {
            // The cancel comes as the check begins.
            app.handle->on_event([&](const app::RecordingHandle::Event& e) {
                if (e.name != "install://progress" || e.payload["phase"] != "extracting") return;
                read_at_cancel = bytes_read();
                EXPECT_TRUE(commands::game::game_cancel_install(*st));
            });
        }
        auto running = std::async(std::launch::async, [&] {
            return commands::game::game_install(*st, {st->install_cancel.take()}, "default", row.verify);
        });
        if (!row.verify) {
            // The cancel comes while an entry streams: with the big one, once it is well under way.
            EXPECT_TRUE(test::eventually(
                [&] { return row.jar.zero_bytes ? size_of(zeros) > (16u << 20) : phase_since("extracting"); }, 60s))
                << "the extraction was never reached";
            read_at_cancel = bytes_read();
            EXPECT_TRUE(commands::game::game_cancel_install(*st));
            written_at_cancel = size_of(zeros);
        }
        // How far the entry went on after the cancel.
        const auto until = Clock::now() + 60s;
        while (running.wait_for(1ms) != std::future_status::ready && Clock::now() < until)
            written_after = std::max(written_after, size_of(zeros));
        ASSERT_EQ(running.wait_for(0s), std::future_status::ready) << "still running a minute after the cancel";
        auto r = running.get();
        const std::uint64_t read_after = bytes_read() - read_at_cancel;
        app.handle->on_event({});

        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::cancelled()) << r.error().debug();
        // What the step did after the cancel, counted rather than timed: an entry looks at the
        // cancel at least once a MiB as it streams, written or checked.
        if (written_after > 0) {
            EXPECT_LT(written_after - written_at_cancel, std::uintmax_t{4} << 20)
                << "the entry went on for " << ((written_after - written_at_cancel) >> 20) << " MiB after the cancel";
        }
        EXPECT_LT(read_after, std::uint64_t{4} << 20) << (read_after >> 20) << " MiB read after the cancel";
        // A cancel seen nowhere runs the step to its end, which the phases and the resources
        // below show; the clock only guards against a hang, in the minute's wait above.
        EXPECT_EQ(last_phase(), "cancelled");
        EXPECT_FALSE(phase_since("runtime")) << "the step ran to its end";
        EXPECT_EQ(service.count("GET", std::string(installer::runtime::index_path)), 0u);
        EXPECT_FALSE(fs::exists(staging)) << "a cancel leaves no staging folder";
        EXPECT_EQ(fs::exists(resources / ".extracted"), row.verify) << "the resources are as they were";
        EXPECT_EQ(test::TempDir::read(root() / "installed.json"), installed);

        // The lock is free, and the next install finds nothing left over.
        auto again = install();
        ASSERT_TRUE(again) << again.error().debug();
        EXPECT_TRUE(fs::exists(resources / ".extracted"));
        EXPECT_FALSE(fs::exists(staging));
        if (row.jar.zero_bytes) {
            EXPECT_EQ(size_of(resources / test::MojangMirror::zeros_entry), big);
        }
    }
}

}  // namespace
}  // namespace qelm
