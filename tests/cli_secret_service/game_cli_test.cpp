// Games in mock mode through qelm-cli: a crashing profile's whole life, stopping a game,
// the own presence status and the window stand-in's failing queries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "cli_secret_service/mock_cli.hpp"

namespace qelm::test {
namespace {

// Parses stdout into lines and keeps the payloads of events with this name, in output order.
std::vector<json::Value> events_named(const std::string& out, std::string_view name) {
    std::vector<json::Value> found;
    for (auto& l : lines(out))
        if (l.contains("event") && l["event"] == name) found.push_back(l["payload"]);
    return found;
}

// Adds a mock account, creates a profile and launches it. In mock mode the game reaches running,
// prints log lines and ends crashed with exit code 101. The crash report path it gives must be
// readable through crash_report_read.
TEST(GameCli, ACrashTestGameRunsCrashesAndLeavesItsReport) {
    MockCli cli;
    auto setup = cli.script({{"mc_add_account", {}},
                             {"profile_create", args({{"input", args({{"name", "Crash test"}})}})}});
    // The new profile's id, taken from the profile_create answer.
    std::string profile = ok(setup[1])["id"];

    // Launch with id 0, wait for running, list running games with id 1, then wait up to 20 s for
    // the crash.
    std::string script = json::write(args({{"cmd", "game_launch"}, {"args", args({{"profile_id", profile}})}, {"id", 0}})) +
                         "\n" +
                         json::write(args({{"wait_event", "game://state"}, {"where", args({{"state", "running"}})}})) +
                         "\n" + json::write(args({{"cmd", "games_running"}, {"id", 1}})) + "\n" +
                         json::write(args({{"wait_event", "game://state"},
                                           {"where", args({{"state", "crashed"}})},
                                           {"timeout_ms", 20000}})) +
                         "\n";
    auto r = cli.run({"--script", cli.dir.write("game.jsonl", script).string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    json::Value answer, running;
    for (auto& l : lines(r.out)) {
        // Answers are found by their numeric script id; event lines are skipped by the id test.
        if (l.contains("id") && l["id"] == 0) answer = l;
        if (l.contains("id") && l["id"] == 1) running = l;
    }
    std::string id = ok(answer).get<std::string>();
    // The instance id is ten lowercase hex characters.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{10}")));
    auto states = events_named(r.out, "game://state");
    // Exactly two state events, running and then crashed, which states[1] below relies on.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]["instance_id"], id);
    EXPECT_EQ(states[0]["state"], "running");
    ASSERT_EQ(ok(running).size(), 1u);
    // The mock game has no real process, so its pid is null.
    EXPECT_TRUE(ok(running)[0]["pid"].is_null());

    std::vector<json::Value> log;
    for (const auto& e : events_named(r.out, "game://log"))
        for (const auto& l : e["lines"]) log.push_back(l);
    // At least three lines, so log[0], log[1] and log.back() are different lines.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(json::write(log[0]), R"j({"stream":"launcher","text":"[mock] Launching qelm.exe (stable 0.3.0)"})j");
    EXPECT_EQ(log[1]["text"], "[main/INFO] Qelm Client 0.3.0 (Minecraft 26.3) starting");
    EXPECT_EQ(json::write(log.back()),
              R"({"stream":"err","text":"thread 'Render thread' panicked at src/client/renderer:812:9: mock crash"})");

    // The crashed event carries exit code 101 and the crash report path read below.
    EXPECT_EQ(states[1]["exit_code"], 101);
    std::string report = states[1]["crash_report"];
    auto text = cli.one("crash_report_read", args({{"path", report}}));
    EXPECT_EQ(ok(text),
              "---- Qelm Client Crash Report (mock) ----\n\nDescription: Rendering overlay\n\n"
              "thread 'Render thread' panicked at src/client/renderer:812:9\n");
}

// qelm-cli reading its script from standard input, line by line, while the test reads
// its answers: the next line can use what an earlier answer said.
class Session {
public:
    // Spawns cli.exe with "--script -" and an environment made only of cli.env. The child's stdin
    // and stdout are the pipes; stderr is inherited. The pipes are O_CLOEXEC, and the descriptors
    // dup2 creates on 0 and 1 are not, so only those reach the child.
    Session(Cli& cli) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> texts{cli.exe.string(), "--script", "-"};
        std::vector<std::string> env_texts;
        for (const auto& [k, v] : cli.env) env_texts.push_back(k + "=" + v);
        // Builds a null-terminated char* array pointing into the strings, so texts and env_texts
        // must outlive posix_spawn.
        auto ptrs = [](std::vector<std::string>& v) {
            std::vector<char*> p;
            for (auto& t : v) p.push_back(t.data());
            p.push_back(nullptr);
            return p;
        };
        auto argv = ptrs(texts);
        auto envp = ptrs(env_texts);
        EXPECT_EQ(posix_spawn(&pid_, texts[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The parent closed its copies of the child's ends just above. Closing to_ therefore gives
        // the child end of input, and the child's exit gives read() end of file.
        to_ = fdopen(in[1], "w");
        from_ = out[0];
    }
    // Closing stdin lets the script end; waitpid then blocks until the child has exited.
    ~Session() {
        if (to_) fclose(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // One JSON line per command, flushed at once because the test then blocks waiting for the
    // answer.
    void send(const json::Value& line) {
        std::string text = json::write(line) + "\n";
        fputs(text.c_str(), to_);
        fflush(to_);
    }
    // The first line of output not taken yet that satisfies `match`, read earlier or now (an
    // event may come before the answer the test reads first); every line read is kept. A line
    // that never comes fails the test with what was seen, rather than hanging it.
    json::Value until(const std::function<bool(const json::Value&)>& match) {
        // Lines read during earlier calls and not yet returned are checked first, in arrival
        // order.
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (!taken_[i] && match(seen[i])) {
                taken_[i] = true;
                return seen[i];
            }
        }
        // One 60 s deadline for the whole call, not per read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string line;
        for (;;) {
            std::size_t nl;
            // Only complete lines are split off; a partial line stays in pending_ for the next
            // read.
            while ((nl = pending_.find('\n')) != std::string::npos) {
                line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                auto v = json::parse(line).value();
                seen.push_back(v);
                // Every new line goes into seen and taken_ whether or not it matches, so a later
                // call can still find it.
                taken_.push_back(match(v));
                if (taken_.back()) return v;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            // poll returns 0 on timeout; the failure message lists every line seen so far.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
                std::string lines;
                for (const auto& v : seen) lines += json::write(v) + "\n";
                ADD_FAILURE() << "no matching line within 60 s; seen:\n" << lines;
                return nullptr;
            }
            char buf[1 << 16];
            ssize_t n = ::read(from_, buf, sizeof buf);
            // End of file or a read error returns null without failing, which finish relies on.
            if (n <= 0) return nullptr;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    json::Value answer(int id) {
        // The answer whose script id equals `id`.
        return until([&](const json::Value& v) { return v.contains("id") && v["id"] == id; });
    }
    json::Value event(std::string_view name, std::string_view state) {
        // The event with this name whose payload.state equals `state`.
        return until([&](const json::Value& v) {
            return v.contains("event") && v["event"] == name && v["payload"]["state"] == state;
        });
    }
    // Ends the script and waits for the process.
    void finish() {
        // Closing stdin ends the script. The never-matching predicate then reads all remaining
        // output into seen until end of file, or fails the test at the deadline.
        fclose(to_);
        to_ = nullptr;
        until([](const json::Value&) { return false; });
    }
    // Every parsed output line, in arrival order.
    std::vector<json::Value> seen;

private:
    // Stays -1 if the spawn did not set it, and the destructor only waits on a positive pid.
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    int from_ = -1;
    std::string pending_;      // read but not yet split into lines
    std::vector<bool> taken_;  // per line of `seen`: returned by `until` already
};

// One command line; args defaults to an empty object.
json::Value command(int id, std::string name, json::Value a = json::Value::object()) {
    return args({{"cmd", name}, {"args", a}, {"id", id}});
}

// Drives a live session: launch the default profile, list it as running, set a valid and an
// invalid presence status, kill the game, and wait until it leaves the table. A second kill must
// fail, and two window_state lines are sent before the script ends.
TEST(GameCli, AKilledGameThePresenceStatusAndAFailingWindow) {
    MockCli cli;
    cli.script({{"mc_add_account", {}}});
    Session s(cli);
    s.send(command(0, "game_launch", args({{"profile_id", "default"}})));
    // The launch answer is the instance id.
    std::string id = ok(s.answer(0));
    s.send(command(1, "games_running"));
    auto running = ok(s.answer(1));
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]["instance_id"], id);
    EXPECT_TRUE(running[0]["pid"].is_null());
    s.send(command(2, "presence_set", args({{"status", "away"}})));
    EXPECT_TRUE(ok(s.answer(2)).is_null());
    // "Away" is refused though "away" was accepted, so the status is matched case-sensitively.
    s.send(command(3, "presence_set", args({{"status", "Away"}})));
    expect_err(s.answer(3), "invalid", "Unknown status");

    s.send(command(4, "game_kill", args({{"instance_id", id}})));
    EXPECT_TRUE(ok(s.answer(4)).is_null());
    // The killed event may come before answer(4) is read; until keeps it in seen for this call.
    auto end = s.event("game://state", "killed");
    EXPECT_EQ(end["payload"]["instance_id"], id);
    // A killed game has no exit code.
    EXPECT_TRUE(end["payload"]["exit_code"].is_null());
    // The entry leaves the table just after the final event is sent.
    for (int i = 100; i < 200; ++i) {
        s.send(command(i, "games_running"));
        if (ok(s.answer(i)).empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // With the entry gone, a second kill of the same id is not_found.
    s.send(command(5, "game_kill", args({{"instance_id", id}})));
    expect_err(s.answer(5), "not_found", "That game is not running");

    // The stand-in's window queries fail until told otherwise; the stand-in still records.
    s.send(args({{"window_state", args({{"fail", true}, {"visible", false}})}}));
    s.send(args({{"window_state", args({{"fail", false}})}}));
    s.finish();
}

}  // namespace
}  // namespace qelm::test
