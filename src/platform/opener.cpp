#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace qelm::opener {

Status open(std::string_view target, const char* program) {
    std::string arg(target);
    // A target that begins with "-" would read as an option of the handler.
    if (arg.empty() || arg.front() == '-') return fail(AppError::internal(fmt::format("cannot open {:?}", arg)));
    char* argv[] = {const_cast<char*>(program), arg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keep the handler off our own input and output (qelm-cli speaks JSON lines there).
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(AppError::internal(fmt::format("cannot start {}: {}", program, std::strerror(rc))));

    // Not waited for; a small thread collects its exit so it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace qelm::opener
