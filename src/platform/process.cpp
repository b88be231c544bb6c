/*
 * Starts a game as a child process and keeps handles for watching it. spawn points the child's
 * standard input at /dev/null and its output and errors at two pipes or at one shared file. It
 * renumbers the inherited descriptors to 3, 4 and onward, then opens a pidfd for the child. The
 * returned Child holds the pipes' read ends and the pidfd used to kill and reap it, and each Fd
 * closes its descriptor once. WakeFd's eventfd turns readable on a stop request, letting
 * wait_readable leave early.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace qelm::process {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Frees the spawn attributes and file actions on every path out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Both ends are close-on-exec, so the child gets them only through spawn's dup2 actions.
std::expected<std::pair<Fd, Fd>, int> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// The pointers borrow each string's buffer, so `texts` must outlive the result unchanged; the
// final null ends the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// The self check keeps a descriptor from closing itself; the source is left at -1, so only this
// object closes it.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A token that can never be stopped gets no eventfd and no callback.
WakeFd::WakeFd(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    fd_ = Fd(::eventfd(0, EFD_CLOEXEC));
    if (fd_) on_stop_.emplace(std::move(stop), Raise{fd_.get()});
}

void WakeFd::Raise::operator()() const {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

std::expected<Child, std::string> spawn(const SpawnSpec& spec) {
    SpawnSetup s;
    Fd out_read, out_write, err_read, err_write;
    // With an output file, stdout and stderr both go to it and no pipes are made, so the child's
    // out_ and err_ stay empty.
    if (spec.output_file < 0) {
        auto o = make_pipe();
        if (!o) return std::unexpected(errno_text(o.error()));
        auto e = make_pipe();
        if (!e) return std::unexpected(errno_text(e.error()));
        out_read = std::move(o->first);
        out_write = std::move(o->second);
        err_read = std::move(e->first);
        err_write = std::move(e->second);
    }
    int out_fd = spec.output_file >= 0 ? spec.output_file : out_write.get();
    int err_fd = spec.output_file >= 0 ? spec.output_file : err_write.get();

    // Copies above every number the child is given, so no dup2 below lands on one still to be
    // handed on.
    const int first_free = 3 + static_cast<int>(spec.inherit.size());
    std::vector<Fd> handed;
    for (int fd : spec.inherit) {
        // Example: inherit {5, 3} gives first_free 5 and copies at 5 or above, say 7 and 8, then 7
        // goes to 3 and 8 to 4; a dup2 of 5 straight onto 3 would have clobbered 3 before it
        // became 4.
        handed.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
        if (!handed.back()) return std::unexpected(errno_text(errno));
    }

    int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2);
    // The dup2 targets lose close-on-exec, so these numbers reach the game while the copies close
    // at exec.
    for (std::size_t i = 0; rc == 0 && i < handed.size(); ++i)
        rc = posix_spawn_file_actions_adddup2(&s.actions, handed[i].get(), 3 + static_cast<int>(i));
    // Whatever else is open here (sockets, other games' pipes) stays with the launcher.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, first_free);
    if (rc == 0 && !spec.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd.c_str());
    if (rc != 0) return std::unexpected(errno_text(rc));

    // Signals this process blocks or ignores must not reach the game that way.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv[0] is the program path; the environment is copied because pointers needs writable
    // strings and spec is const.
    std::vector<std::string> argv_texts{spec.program.string()};
    argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env_texts = spec.env;
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);

    pid_t pid = 0;
    // posix_spawn takes the program path as given, with no PATH search.
    rc = posix_spawn(&pid, spec.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(errno_text(rc));

    Child child;
    child.pid_ = pid;
    // Signals and waits go through the pidfd, so they cannot reach another process that later
    // takes the same pid.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);  // it cannot be watched; the pid is still ours, unreaped
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(errno_text(err));
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    child.pidfd_ = Fd(pidfd);
    child.out_ = std::move(out_read);
    child.err_ = std::move(err_read);
    return child;
}

bool Child::kill() { return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0; }

Result<ExitStatus> Child::wait() {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(AppError::from_errno(errno, "child process"));
    ExitStatus st;
    // A normal exit leaves its exit code in si_status, any other end leaves the signal number:
    // exit(3) gives code 3, SIGKILL gives signal SIGKILL.
    if (info.si_code == CLD_EXITED) st.code = info.si_status;
    else st.signal = info.si_status;
    return st;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

// True once fd reports any event, hangup included; a timeout, a poll error or a wake alone give
// false. A negative wake is skipped by poll, and after EINTR the full timeout restarts.
bool wait_readable(int fd, int wake, std::optional<std::chrono::milliseconds> timeout) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int ms = timeout ? static_cast<int>(timeout->count()) : -1;
    for (;;) {
        int rc = ::poll(fds, 2, ms);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0 && (fds[0].revents != 0);
    }
}

}  // namespace qelm::process
