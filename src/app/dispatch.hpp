#pragma once
// The one table of named commands and the road from a name to its body.
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "platform/json.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::app {

// A command's answer: a value, the error record, or (for unknown names and unreadable
// arguments) a plain text that the page treats as an internal error.
struct Answer {
    std::variant<json::Value, AppError, std::string> outcome;
};

using Reply = std::function<void(Answer)>;

// Routes one command. Immediate commands run (and reply) before this returns, on the
// calling thread, which the shell makes the main thread; the others run as tasks on the
// worker pool and reply from there. `reply` is called exactly once.
void dispatch(AppState& st, std::string_view command, const json::Value& args, Reply reply);

bool is_immediate(std::string_view command);

}  // namespace qelm::app
