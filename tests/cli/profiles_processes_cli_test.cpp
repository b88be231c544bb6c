// Profile changes of two qelm-cli processes at once, as a qelm-cli beside the launcher makes
// them: one process's edits and the other's launches on the same profiles lose nothing.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "cli_secret_service/mock_cli.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A qelm-cli process running the script that the test writes to it line by line; its answers
// are gathered by id as they come.
class LiveScript {
public:
    explicit LiveScript(const Cli& cli) : p_(start_piped({cli.exe.string(), "--script", "-"}, cli.env)) {
        ::signal(SIGPIPE, SIG_IGN);
    }
    LiveScript(const LiveScript&) = delete;
    LiveScript& operator=(const LiveScript&) = delete;
    ~LiveScript() { finish(); }

    void send(const json::Value& line) {
        const std::string text = json::write(line) + "\n";
        for (std::string_view rest = text; !rest.empty();) {
            ssize_t n = ::write(p_.in, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ADD_FAILURE() << "the script's process no longer reads";
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Takes the output that has come, waiting at most `wait` for some.
    void read(std::chrono::milliseconds wait) {
        if (p_.out < 0) return;
        pollfd p{p_.out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
        char buf[1 << 16];
        ssize_t n = ::read(p_.out, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) return;
            ::close(std::exchange(p_.out, -1));
            return;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
            auto line = json::parse(pending_.substr(0, nl));
            if (!line || !line->contains("id")) continue;
            const long id = (*line)["id"].get<long>();
            answers_[id] = std::move(*line);
        }
    }
    bool answered(long id) const { return answers_.contains(id); }
    const std::map<long, json::Value>& answers() const { return answers_; }
    // Ends the script and takes the rest of the output; the process ends once every command
    // it started has answered.
    void finish() {
        if (p_.in >= 0) ::close(std::exchange(p_.in, -1));
        for (auto until = steady_clock::now() + 60s; p_.out >= 0 && steady_clock::now() < until;) read(100ms);
        if (p_.out >= 0) {
            ADD_FAILURE() << "the script's process did not end";
            ::kill(p_.pid, SIGKILL);
            ::close(std::exchange(p_.out, -1));
        }
        if (p_.pid > 0) {
            while (::waitpid(p_.pid, nullptr, 0) < 0 && errno == EINTR) {}
            p_.pid = -1;
        }
    }

private:
    PipedProcess p_;
    std::string pending_;  // read, not yet a whole line
    std::map<long, json::Value> answers_;
};

json::Value command(long id, const char* name, json::Value arguments) {
    return args({{"cmd", name}, {"args", std::move(arguments)}, {"id", id}});
}

TEST(ProfilesProcesses, OneProcessEditingWhileAnotherLaunchesTheSameProfilesLosesNoEditAndNoLaunchTime) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    constexpr int count = 40;
    std::vector<std::pair<std::string, json::Value>> setup{{"mc_add_account", {}}};
    for (int i = 0; i < count; ++i)
        setup.push_back({"profile_create", args({{"input", args({{"name", fmt::format("profile {}", i)}})}})});
    const auto made = cli.script(setup);
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i) ids.push_back(ok(made[i])["id"]);
    // The build in place, so that no launch below installs it.
    ASSERT_TRUE(ok(cli.one("game_install", args({{"profile_id", ids[0]}, {"verify", false}}))).is_object());

    // While the one process launches a profile, the other edits that same profile, one edit
    // after another, until the launch has answered.
    std::vector<std::string> last_name(count);
    long edits = 0;
    {
        LiveScript editor(cli), launcher(cli);
        const auto until = steady_clock::now() + 120s;
        for (int i = 0; i < count && steady_clock::now() < until; ++i) {
            launcher.send(command(i, "game_launch", args({{"profile_id", ids[i]}})));
            while (!launcher.answered(i) && steady_clock::now() < until) {
                if (edits == 0 || editor.answered(edits - 1)) {
                    last_name[i] = fmt::format("edit {}", edits);
                    editor.send(command(edits++, "profile_update",
                                        args({{"id", ids[i]}, {"input", args({{"name", last_name[i]}})}})));
                }
                editor.read(2ms);
                launcher.read(0ms);
            }
        }
        editor.finish();
        launcher.finish();
        ASSERT_EQ(launcher.answers().size(), static_cast<std::size_t>(count));
        for (const auto& [id, line] : launcher.answers()) EXPECT_TRUE(ok(line).is_string()) << id;
        ASSERT_EQ(editor.answers().size(), static_cast<std::size_t>(edits));
        for (const auto& [id, line] : editor.answers()) EXPECT_TRUE(ok(line).is_object()) << id;
    }

    int lost_edits = 0, lost_times = 0;
    for (int i = 0; i < count; ++i) {
        const json::Value file =
            json::parse(TempDir::read(cli.app_dir() / "mock" / "profiles" / (ids[i] + ".json"))).value();
        lost_edits += !last_name[i].empty() && file["name"] != last_name[i];
        lost_times += file["last_played"].is_null();
    }
    EXPECT_EQ(lost_edits, 0) << "of " << edits << " edits";
    EXPECT_EQ(lost_times, 0) << "of " << count << " launches";
}

}  // namespace
}  // namespace qelm::test
