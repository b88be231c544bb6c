/*
 * Routes a named command to its body and answers it exactly once. dispatch finds the row in a
 * CommandTable and takes the install cancel token when the row asks for it. It then runs the body
 * through run_body, either inline or as a runtime task. run_body builds the Call and turns any
 * exception into an internal error. Every path ends in ReplyOnce::answer, and the shared ReplyOnce
 * answers with an internal error itself when its last owner drops it unanswered.
 */
#include "app/dispatch.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "app/command.hpp"
#include "platform/runtime.hpp"
#include "state/state.hpp"

namespace qelm::app {
namespace {

// Holds the reply so that it is called exactly once: a second answer is dropped, and a
// call that somehow loses its task still gets an answer when the last owner lets go.
class ReplyOnce {
public:
    explicit ReplyOnce(Reply r) : reply_(std::move(r)) {}
    // After a real answer this does nothing: done_ is already set, so the internal error is
    // dropped.
    ~ReplyOnce() { answer(Answer{AppError::internal("the command ended without an answer")}); }
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;

    void answer(Answer a) {
        // The first caller to flip done_ wins, across threads too; a task's answer followed by the
        // destructor leaves only the task's answer.
        if (done_.exchange(true)) return;
        try {
            reply_(std::move(a));
        } catch (...) {
            // The caller's reply failing is the caller's business; the call is answered.
        }
    }

private:
    Reply reply_;
    std::atomic<bool> done_{false};
};

Answer run_body(const Body& body, const Invocation& inv, InstallCancel install_cancel) {
    // The window's own handle is preferred, then the state's; with neither, the body sees a null
    // handle.
    AppHandle* handle = inv.handle ? inv.handle.get() : inv.st ? inv.st->handle.get() : nullptr;
    // The Call borrows args and state from inv, which outlives the body here; a raw byte body
    // shows up as null args.
    Call c{inv.command, inv.args ? &*inv.args : nullptr, inv.st.get(), handle, std::move(install_cancel)};
    try {
        return body(c);
    } catch (const std::exception& e) {
        return Answer{AppError::internal(e.what())};
    } catch (...) {
        return Answer{AppError::internal("unknown error")};
    }
}

}  // namespace

json::Value error_record(const AppError& e) {
    json::Value v = json::Value::object();
    v["kind"] = e.kind_name();
    v["message"] = e.display();
    switch (e.kind()) {
        case AppError::Kind::api:
            v["status"] = e.status();
            v["code"] = e.code();
            break;
        case AppError::Kind::rate_limited:
            // For a rate limit the key is always present, and is null when no wait is known.
            v["retry_after"] = e.retry_after() ? json::Value(*e.retry_after()) : json::Value(nullptr);
            break;
        case AppError::Kind::xbox: v["code"] = std::to_string(e.xbox_code()); break;
        default: break;
    }
    return json::sorted(std::move(v));
}

CommandTable::CommandTable(std::vector<Command> rows) : rows_(std::move(rows)) {}

// Linear scan; with duplicate names the first row wins, and an unknown name gives null.
const Command* CommandTable::find(std::string_view name) const {
    for (const Command& c : rows_)
        if (c.name == name) return &c;
    return nullptr;
}

std::string args_error_text(std::string_view key, std::string_view command, std::string_view inner) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string state_missing_text(std::string_view command) {
    return fmt::format(
        "state not managed for field `st` on command `{}`. You must call `.manage()` before using this command",
        command);
}

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

void dispatch(const CommandTable& table, Invocation call, Reply reply) {
    auto once = std::make_shared<ReplyOnce>(std::move(reply));
    const Command* cmd = table.find(call.command);
    // A row without a body is answered as if the name were unknown.
    if (!cmd || !cmd->body) {
        once->answer(Answer{not_found_text(call.command)});
        return;
    }
    // Taken here, as the command comes and before it waits for anything, so a cancel that comes
    // after it is never lost.
    InstallCancel cancel;
    if (cmd->takes_install_cancel && call.st) cancel.stop = call.st->install_cancel.take();
    if (cmd->runs == Runs::now) {
        once->answer(run_body(cmd->body, call, std::move(cancel)));
        return;
    }
    try {
        // The task owns a copy of the ReplyOnce pointer and the moved invocation, so state and
        // arguments live until the body ends.
        runtime::spawn([body = cmd->body, call = std::move(call), cancel = std::move(cancel), once] {
            once->answer(run_body(body, call, cancel));
        });
    } catch (const std::exception& e) {
        // If spawning throws, the lambda and its copy of once are already gone, so the error is
        // answered here.
        once->answer(Answer{AppError::internal(e.what())});
    }
}

void dispatch(Invocation call, Reply reply) { dispatch(commands(), std::move(call), std::move(reply)); }

void dispatch(AppState& st, std::string_view command, const json::Value& args, Reply reply) {
    // When the state is held by a shared pointer, the task shares ownership and keeps it alive
    // past this call; otherwise an aliasing pointer with an empty owner points at st and frees
    // nothing.
    std::shared_ptr<AppState> owner = st.weak_from_this().lock();
    // A state not owned by a shared pointer is kept alive by the caller.
    if (!owner) owner = std::shared_ptr<AppState>(std::shared_ptr<void>(), &st);
    dispatch(Invocation{.command = std::string(command), .args = args, .st = std::move(owner), .handle = st.handle},
             std::move(reply));
}

// Unknown names count as not immediate.
bool is_immediate(std::string_view command) {
    const Command* c = commands().find(command);
    return c && c->runs == Runs::now;
}

}  // namespace qelm::app
