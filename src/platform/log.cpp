/*
 * Writes notices to standard error as whole lines and names the task behind a failure.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qelm::log {

void line(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    out.append(text).push_back('\n');
    std::string_view rest = out;
    // A short write leaves the rest for the next call; EINTR is retried, and any other failure
    // drops the line.
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to report it
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void task_failed(std::string_view task, std::exception_ptr error) {
    try {
        // A null error throws nothing here, so nothing is written.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        line("qelm-launcher: {} failed: {}", task, e.what());
    } catch (...) {
        line("qelm-launcher: {} failed: unknown error", task);
    }
}

}  // namespace qelm::log
