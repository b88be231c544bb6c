#pragma once
// A fresh home with its own copy of qelm-cli, for tests that run it as a process.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/build_config.hpp"
#include "platform/json.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace qelm::test {

// The folder beside the executable belongs to this test alone.
struct Cli {
    TempDir dir;
    std::filesystem::path exe = dir / "bin" / "qelm-cli";
    std::map<std::string, std::string> env{{"HOME", (dir / "home").string()},
                                           {"XDG_DATA_HOME", (dir / "xdg").string()},
                                           {"PATH", "/usr/bin:/bin"}};

    Cli() {
        std::filesystem::create_directories(exe.parent_path());
        std::filesystem::copy_file(QELM_CLI_PATH, exe);
    }
    ProcessResult run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), exe.string());
        return run_process(args, env, input);
    }
    // The same, with the most memory qelm-cli held in `peak_bytes`.
    ProcessResult run_measured(std::vector<std::string> args, std::uint64_t& peak_bytes) {
        const std::filesystem::path report = dir / "peak-kib";
        args.insert(args.begin(), {QELM_PEAK_MEMORY, report.string(), exe.string()});
        auto r = run_process(args, env);
        peak_bytes = std::stoull(TempDir::read(report)) << 10;
        return r;
    }
    std::filesystem::path app_dir() const { return dir / "xdg" / build::app_id; }
};

// Another AppImage, whose APPIMAGE and APPDIR (its mount, made here) a launcher started from it
// inherits, set in `env`: a program in `dir` that notes in `ran` that it ran, with its arguments.
inline std::filesystem::path inherit_other_appimage(const TempDir& dir, const std::filesystem::path& ran,
                                                    std::map<std::string, std::string>& env) {
    std::filesystem::path other =
        dir.write("apps/Terminal.AppImage", "#!/bin/sh\necho \"$*\" >> \"" + ran.string() + "\"\n");
    std::filesystem::permissions(other, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);
    std::filesystem::create_directories(dir / "terminal-mount");
    env["APPIMAGE"] = other.string();
    env["APPDIR"] = (dir / "terminal-mount").string();
    return other;
}

// The line a launcher writes when it ignores an APPIMAGE that names `other`.
inline std::string ignored_appimage(const std::filesystem::path& other) {
    return "Ignored APPIMAGE \"" + other.string() + "\": this program does not run from that AppImage\n";
}

// A process the test may kill; killed at the latest when the holder goes.
struct Running {
    pid_t pid;
    Running(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
        : pid(start_process(args, env)) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { kill(); }
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        pid = -1;
    }
};

// One JSON value per line of output.
inline std::vector<json::Value> lines(const std::string& out) {
    std::vector<json::Value> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(json::parse(line).value());
    return v;
}

// A qelm-cli command run with one of its test gates ("QELM_CLI_TEST_GATE_..."): it stops at the
// gate until let go, and is let go at the latest when this goes, so a test that stops early never
// leaves it waiting.
class GatedRun {
public:
    GatedRun(const Cli& cli, const std::string& gate, const std::string& name, std::vector<std::string> command)
        : held_(cli.dir / (name + ".held")), go_(cli.dir / (name + ".go")) {
        auto env = cli.env;
        env[gate] = held_.string() + ":" + go_.string();
        command.insert(command.begin(), cli.exe.string());
        result_ = std::async(std::launch::async, [command, env] { return run_process(command, env); });
    }
    GatedRun(const GatedRun&) = delete;
    GatedRun& operator=(const GatedRun&) = delete;
    ~GatedRun() { let_go(); }
    // Whether it stands at the gate within a minute.
    bool reached() const {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); !std::filesystem::exists(held_);) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void let_go() const { std::ofstream(go_).flush(); }
    // Lets it go and waits for its end.
    ProcessResult result() {
        let_go();
        return result_.get();
    }

private:
    std::filesystem::path held_, go_;
    std::future<ProcessResult> result_;
};

}  // namespace qelm::test
