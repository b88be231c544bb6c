#pragma once
// A qelm-cli process that runs a script the test writes to it as it goes, for tests that act
// between one command's answer and the next command.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_home.hpp"
#include "platform/json.hpp"
#include "support/run_process.hpp"

namespace qelm::test {

// A qelm-cli process running the script that the test writes to it line by line; its answers
// are gathered by id as they come.
class LiveScript {
public:
    // Its standard error goes to the file `err` (dropped by default).
    explicit LiveScript(const Cli& cli, const std::filesystem::path& err = "/dev/null")
        : p_(start_piped({cli.exe.string(), "--script", "-"}, cli.env, err.string())) {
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
            if (!line) continue;
            printed_.push_back(*line);
            if (!line->contains("id")) continue;
            const long id = (*line)["id"].get<long>();
            answers_[id] = std::move(*line);
        }
    }
    bool answered(long id) const { return answers_.contains(id); }
    const std::map<long, json::Value>& answers() const { return answers_; }
    // Every line printed so far, events included.
    const std::vector<json::Value>& printed() const { return printed_; }
    // Ends the process at once, as a crash would; whatever it started lives on by itself.
    void kill() {
        if (p_.pid <= 0) return;
        ::kill(p_.pid, SIGKILL);
        while (::waitpid(p_.pid, nullptr, 0) < 0 && errno == EINTR) {}
        p_.pid = -1;
        if (p_.in >= 0) ::close(std::exchange(p_.in, -1));
        if (p_.out >= 0) ::close(std::exchange(p_.out, -1));
    }
    // Ends the script and takes the rest of the output; the process ends once every command
    // it started has answered. Then its exit status, -1 when it did not exit by itself.
    int finish() {
        if (p_.in >= 0) ::close(std::exchange(p_.in, -1));
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             p_.out >= 0 && std::chrono::steady_clock::now() < until;)
            read(std::chrono::milliseconds(100));
        if (p_.out >= 0) {
            ADD_FAILURE() << "the script's process did not end";
            ::kill(p_.pid, SIGKILL);
            ::close(std::exchange(p_.out, -1));
        }
        if (p_.pid > 0) {
            int status = 0;
            pid_t ended;
            while ((ended = ::waitpid(p_.pid, &status, 0)) < 0 && errno == EINTR) {}
            exit_code_ = ended == p_.pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            p_.pid = -1;
        }
        return exit_code_;
    }

private:
    PipedProcess p_;
    std::string pending_;  // read, not yet a whole line
    std::map<long, json::Value> answers_;
    std::vector<json::Value> printed_;
    int exit_code_ = -1;
};

}  // namespace qelm::test
