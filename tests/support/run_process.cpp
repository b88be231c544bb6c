/*
 * Starts programs with posix_spawn in three ways: detached with every standard stream on
 * /dev/null, with standard input and output on pipes handed to the caller, or run to its end with
 * its input fed and both outputs captured. Each builds a SpawnVectors, so the argument and
 * environment pointers outlive the spawn call, and the child sees only the given environment. The
 * pipes are made close-on-exec so that only the copies the file actions duplicate reach the child.
 * The parent closes its copies of the child's ends right after spawning, so end of file arrives
 * once the child lets go of them.
 */
#include "support/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qelm::test {
namespace {

// The argument and environment vectors of posix_spawn, kept alive with their texts.
struct SpawnVectors {
    // Owns the "k=v" strings that envp points into; it is filled completely before envp takes
    // their pointers, because growing the vector may move the strings.
    std::vector<std::string> env_text;
    std::vector<char*> argv, envp;
    SpawnVectors(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        // argv borrows from `args`, so the caller's vector must outlive the spawn; the const_cast
        // only fits the char* signature.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // Both vectors end with a null pointer, as the exec family expects.
        argv.push_back(nullptr);
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

}  // namespace

pid_t start_process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard streams reopen on /dev/null, so its output never mixes into the test's.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    SpawnVectors v(args, env);
    pid_t pid = 0;
    // argv[0] is used as the path itself, with no PATH search, so `args` must start with a usable
    // path; posix_spawn returns an error number instead of setting errno.
    int rc = ::posix_spawn(&pid, v.argv[0], &fa, nullptr, v.argv.data(), v.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

PipedProcess start_piped(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& err) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's ends out of the child; the dup2 in the file actions gives the
    // child copies without that flag.
    if (::pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC)) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Standard error goes to a file opened for writing, created or truncated with mode 0600.
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SpawnVectors v(args, env);
    PipedProcess p;
    int rc = ::posix_spawn(&p.pid, v.argv[0], &fa, nullptr, v.argv.data(), v.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Closing in[0] and out[1] above lets the caller see end of file on `out` once the child
    // exits, and lets the child see end of file when the caller closes `in`.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    p.in = in[1];
    p.out = out[0];
    return p;
}

ProcessResult run_process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::string& input) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Unlike start_piped, standard error has its own pipe here, so it is captured into r.err.
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    SpawnVectors v(args, env);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, v.argv[0], &fa, nullptr, v.argv.data(), v.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }

    // Feed the input and drain both outputs together, so no pipe fills up.
    ::signal(SIGPIPE, SIG_IGN);
    ProcessResult r;
    std::size_t written = 0;
    // With nothing to send, the input closes at once, so a child reading to end of file does not
    // wait; an fd of -1 is ignored by poll.
    if (input.empty()) ::close(in[1]), in[1] = -1;
    std::string* sinks[2] = {&r.out, &r.err};
    int fds[2] = {out[0], err[0]};
    // Runs until both outputs have ended; the input goes in whatever pieces the pipe accepts
    // alongside, so a child that writes much before reading cannot stall the exchange.
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[3];
        int n = 0;
        // Closed descriptors stay in the array as -1, so p[i] keeps matching fds[i] and p[2] stays
        // the input.
        for (int i = 0; i < 2; ++i) p[n++] = {fds[i], POLLIN, 0};
        p[n++] = {in[1], POLLOUT, 0};
        // Any poll error other than an interrupt ends the loop with what was read so far.
        if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP alone still gets a read, which returns 0 once the pipe is drained and so
            // closes that output.
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t got = ::read(fds[i], buf, sizeof buf);
            if (got > 0) sinks[i]->append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) ::close(fds[i]), fds[i] = -1;
        }
        if (in[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(in[1], input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            // Any failed write or the last byte sent closes the input, giving the child end of
            // file; e.g. 20000 bytes with 16384 accepted by the first write take two rounds.
            if (put < 0 || written == input.size()) ::close(in[1]), in[1] = -1;
        }
    }
    // The input can still be open here only if both outputs ended first.
    if (in[1] >= 0) ::close(in[1]);
    int status = 0;
    // Reaps the child, retrying when interrupted.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, not the signal number.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace qelm::test
