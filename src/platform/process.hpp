#pragma once
// Child processes: started with posix_spawn from an argument vector, a working folder and a
// whole environment; the null device as input; output to two pipes or to one open file.
// Nothing of the launcher is inherited beyond the three standard streams and the descriptors
// the caller hands on by name. The child is reached through a pidfd, so waiting and killing
// can never hit a reused pid.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace qelm::process {

// An owned file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Gives up ownership.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A descriptor for poll that turns readable, and stays so, once its stop token is stopped
// (at once when it already was). A token that can never stop makes no descriptor: get()
// is then -1, which poll passes over.
class WakeFd {
public:
    explicit WakeFd(std::stop_token stop);
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    int get() const { return fd_.get(); }

private:
    struct Raise {
        int fd;
        void operator()() const;
    };
    Fd fd_;
    // Declared after the descriptor: it ends first, so no raise can reach a closed one.
    std::optional<std::stop_callback<Raise>> on_stop_;
};

struct SpawnSpec {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program name
    std::filesystem::path cwd;
    std::vector<std::string> env;  // "NAME=value", the child's whole environment
    // Set: standard output and error are two descriptors of this one open file.
    // Unset: each goes to a pipe whose reading end the launcher keeps.
    int output_file = -1;
    // Handed on as the child's descriptors 3, 4, ... in this order: locks it holds for as long
    // as it (or whatever it leaves running with them) lives, whatever becomes of the launcher.
    std::vector<int> inherit;
};

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
};

class Child {
public:
    pid_t pid() const { return pid_; }
    // Reading ends of the pipes; empty when the output went to a file.
    Fd& out() { return out_; }
    Fd& err() { return err_; }
    // Readable once the process has ended (for poll).
    int exit_fd() const { return pidfd_.get(); }

    // Sends SIGKILL through the pidfd; false when it could not be sent.
    bool kill();
    // Waits for the end and reaps the process.
    Result<ExitStatus> wait();

private:
    friend std::expected<Child, std::string> spawn(const SpawnSpec& spec);
    pid_t pid_ = 0;
    Fd pidfd_;
    Fd out_, err_;
};

// `game` errors are the caller's to word; this answers the system's error text.
std::expected<Child, std::string> spawn(const SpawnSpec& spec);

// The environment of this process as "NAME=value" texts.
std::vector<std::string> current_environment();

// Waits until `fd` is readable or `wake` is readable (either may be -1), at most `timeout`
// (none: no limit). True when `fd` is readable.
bool wait_readable(int fd, int wake, std::optional<std::chrono::milliseconds> timeout);

}  // namespace qelm::process
