#pragma once
// The launcher's notices on standard error: one call, one whole line, so lines written from
// several threads never interleave. Nothing secret is ever passed here.
#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qelm::log {

// Writes `text` and a newline with a single write.
void line(std::string_view text);

template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
    line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// A task that ended with an exception: named, never dropped in silence.
void task_failed(std::string_view task, std::exception_ptr error);

}  // namespace qelm::log
