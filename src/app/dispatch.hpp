#pragma once
// The one table of named commands and the road from a name to its body.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_fwd.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace qelm::app {

// A command's answer: a value (or one already written, too large to hold twice), the error
// record, or (for unknown names and unreadable arguments) a plain text that the page treats as an
// internal error.
struct Answer {
    std::variant<json::Value, AppError, std::string, json::Written> outcome;
};

// An error answer's wire record: "kind" and "message", and the kind's own keys ("status" and
// "code" of an api error, "retry_after" of a rate limit, "code" of an Xbox error as decimal
// text), in sorted order.
json::Value error_record(const AppError& e);

using Reply = std::function<void(Answer)>;

// One call from the page.
struct Invocation {
    std::string command;
    // The arguments object; none when the page sent a raw byte body instead.
    std::optional<json::Value> args = json::Value::object();
    // None while no state exists yet: commands that need it then answer a plain text.
    std::shared_ptr<AppState> st;
    // The application handle of the window the call came from; `st->handle` when empty.
    std::shared_ptr<AppHandle> handle;
};

// Routes one command. Immediate commands run (and reply) before this returns, on the
// calling thread, which the shell makes the main thread; the others run as tasks on the
// worker pool and reply from there. `reply` is called exactly once, also when a body
// throws (an `internal` error) or the name is unknown ("Command {} not found").
void dispatch(Invocation call, Reply reply);
void dispatch(AppState& st, std::string_view command, const json::Value& args, Reply reply);

// Whether a command runs at once on the calling thread.
bool is_immediate(std::string_view command);

}  // namespace qelm::app
