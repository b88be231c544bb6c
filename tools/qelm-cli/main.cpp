// qelm-cli: runs the launcher's commands without a window, printing one JSON line per
// event, window request and answer. It builds the shared state exactly as the launcher's
// setup does, from the same environment and folders.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/command.hpp"
#include "app/dispatch.hpp"
#include "app/recording_handle.hpp"
#include "app/setup.hpp"
#include "app/window_events.hpp"
#include "core/lib/process_start.hpp"
#include "core/lib/restart.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/mods/index.hpp"
#include "records/profiles/store.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/installer/download.hpp"
#include "systems/installer/progress.hpp"
#include "systems/updater/updater.hpp"
#include "workflows/installer/install.hpp"
#include "workflows/profiles/manage.hpp"

namespace {

using namespace qelm;

constexpr const char* usage = R"(usage: qelm-cli [--minimized] COMMAND [ARGS_JSON]
       qelm-cli [--minimized] --script FILE     (FILE "-" reads standard input)
       qelm-cli [--minimized] --fetch PLAN      (PLAN: JSON text, or a file holding it)
       qelm-cli --list-commands

--list-commands prints one line per command of the command table, in its order:
{"name": NAME, "runs": "immediate" or "task", "keys": [ARGUMENT KEYS], "built": BOOL}
(a command not built yet answers "Command NAME not found" and reads no keys).

Prints {"event": NAME, "payload": VALUE} for each event, {"window": REQUEST} for each
window request, then {"ok": VALUE} or {"err": ERROR} for the answer.
Exit status: 0 ok, 1 an error answer (script: a wait_event timeout), 2 bad usage.

A restart (restart_launcher, an installed update, a finished data-folder move) prints
{"window": "restart"}, starts this program's file (or the AppImage it runs from) again
with the launcher's own arguments ("--minimized" when given, never the command) and exits 0,
once however many commands ask; a start that fails prints one line on standard error
naming the file and why.

--fetch runs one download batch with the launcher's HTTP client, fresh progress counters
and a "downloading" progress reporter, and prints the events, then {"ok": null} or
{"err": ERROR}. PLAN: {"profile_id": TEXT, "concurrency": N, "items": [{"hash_kind":
"sha1"|"sha256", "expected_hash", "url", "target", "size", "copy_from" (optional),
"trust_existing" (optional)}]}.

Script lines, run in order, each as soon as it is read:
  {"cmd": NAME, "args": {...}, "id": ANY, "wait": BOOL}   "id" is echoed on the answer;
                                      "wait": false goes on without waiting for it
  {"sleep_ms": N}
  {"wait_event": NAME, "where": OBJECT, "timeout_ms": N}  waits for an event whose payload
                                      contains OBJECT; events after the last one matched
                                      count, also those already printed; the default
                                      timeout is 10000; a timeout prints {"timeout": NAME}
  {"window_state": {"visible": B, "minimized": B, "focused": B, "fail": B}}
                                    "fail": true makes every window query fail until
                                    it is set false again
  {"window_event": "focused"}       runs the main window's focus handler
The script ends once every command it started has answered.

For tests: with QELM_CLI_TEST_PAUSE_MOD_PLAN="STEP:FILE" a mod plan being put in place
stops for good at STEP (0, 1, ... before each rename; the number of packages before its
index; one more after it), once it has created FILE, so a test can kill it there.
In a development run (QELM_DEV=1), with QELM_CLI_TEST_GATE_UPDATE="HELD:GO" an update
that has just made its download's file beside the launcher creates HELD and waits until GO
exists before it locks that file; with QELM_CLI_TEST_HOLD_PROFILE_CHANGE="MS:FILE" a
profile change that has read the profile creates FILE and waits MS milliseconds before it
writes; with QELM_CLI_TEST_HOLD_MOD_PLAN="MS:FILE" a mod plan whose journal is written does
the same before its first rename; with QELM_CLI_TEST_GATE_INSTALL="HELD:GO" an install that
holds the install lock creates HELD and waits until GO exists; with
QELM_CLI_TEST_GATE_MOD_COMMAND="HELD:GO" a mod command that holds its mods folder's lock does
the same; with QELM_CLI_TEST_GATE_COPY_MODS="HELD:GO" a profile copy does the same before it
takes the source's mods folder's lock, and with QELM_CLI_TEST_GATE_COPY_STORE="HELD:GO" before
it takes the profiles' lock it stores the copy under.
)";

// Whole lines to standard output, from any thread.
class Printer {
public:
    void line(const json::Value& v) {
        const std::string text = json::write(v);
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // The line of an answer already written, put out a piece at a time as it stands.
    void answer(const json::Value* id, const json::Written& answer) {
        const std::string head = (id ? "{\"id\":" + json::write(*id) + "," : std::string("{")) + "\"ok\":";
        std::lock_guard lock(mutex_);
        std::fwrite(head.data(), 1, head.size(), stdout);
        for (const std::string& piece : answer.pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
        std::fputs("}\n", stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

Printer out;

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks may still run on the pools; leave without tearing anything down under them.
    ::_exit(code);
}

[[noreturn]] void bad_usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "qelm-cli: %s\n", why.c_str());
    std::fputs(usage, stderr);
    finish(2);
}

// A test variable's "N:FILE" (see the usage): the number and the file; none when it is unset.
std::optional<std::pair<std::uint64_t, std::string>> number_and_file(const char* variable, const char* form) {
    const char* given = std::getenv(variable);
    if (!given) return std::nullopt;
    std::string_view text(given);
    auto colon = text.find(':');
    std::uint64_t n = 0;
    if (colon == text.npos || std::from_chars(text.data(), text.data() + colon, n).ptr != text.data() + colon)
        bad_usage(fmt::format("{} is {}", variable, form));
    return std::pair{n, std::string(text.substr(colon + 1))};
}

// A test's stop in the middle of a mod plan.
void pause_mod_plans_for_tests() {
    auto given = number_and_file("QELM_CLI_TEST_PAUSE_MOD_PLAN", "STEP:FILE");
    if (!given) return;
    mods::test_seam::plan_step = [at = given->first, marker = given->second](std::size_t step) -> Status {
        if (step != at) return {};
        std::ofstream(marker) << step;
        for (;;) ::pause();
    };
}

// A test's hold (development runs only), from a variable's "MS:FILE": it creates FILE and
// waits MS milliseconds.
std::function<void()> test_hold(const char* variable, const AppState& st) {
    auto given = number_and_file(variable, "MS:FILE");
    if (!given || !st.config.dev) return {};
    return [ms = given->first, marker = given->second] {
        std::ofstream(marker) << ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
}

// A test's gate (development runs only), from a variable's "HELD:GO": it creates HELD and
// waits until GO exists.
std::function<void()> test_gate(const char* variable, const AppState& st) {
    const char* given = std::getenv(variable);
    if (!given || !st.config.dev) return {};
    std::string_view text(given);
    auto colon = text.find(':');
    if (colon == text.npos) bad_usage(fmt::format("{} is HELD:GO", variable));
    return [held = std::string(text.substr(0, colon)), go = std::string(text.substr(colon + 1))] {
        std::ofstream(held) << "held";
        while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
}

// The answer's line; its value is moved into it, never copied.
json::Value answer_line(app::Answer&& a, const json::Value* id) {
    json::Value line = json::Value::object();
    if (id) line["id"] = *id;
    if (auto* v = std::get_if<json::Value>(&a.outcome)) line["ok"] = std::move(*v);
    else if (auto* e = std::get_if<AppError>(&a.outcome)) line["err"] = app::error_record(*e);
    else line["err"] = std::get<std::string>(a.outcome);
    return line;
}

void list_commands() {
    for (const app::Command& c : app::commands().rows()) {
        json::Value keys = json::Value::array();
        for (std::string_view k : c.keys) keys.push_back(std::string(k));
        out.line(json::Value{{"name", std::string(c.name)},
                             {"runs", c.runs == app::Runs::now ? "immediate" : "task"},
                             {"keys", std::move(keys)},
                             {"built", static_cast<bool>(c.body)}});
    }
}

bool is_ok(const app::Answer& a) {
    return std::holds_alternative<json::Value>(a.outcome) || std::holds_alternative<json::Written>(a.outcome);
}

// Every member of `where` is in `payload` with an equal value, objects compared the same way.
bool contains(const json::Value& payload, const json::Value& where) {
    if (!where.is_object()) return payload == where;
    if (!payload.is_object()) return false;
    for (const auto& [k, v] : where.items()) {
        const json::Value* p = json::find(payload, k);
        if (!p || !contains(*p, v)) return false;
    }
    return true;
}

class Runner {
public:
    Runner(std::shared_ptr<AppState> st, std::shared_ptr<app::RecordingHandle> handle)
        : st_(std::move(st)), handle_(std::move(handle)) {}

    int run_one(const std::string& command, const json::Value& args) {
        call(command, args, nullptr);
        wait_all();
        return answer_ok_ ? 0 : 1;
    }

    int run_script(std::istream& in) {
        int status = 0;
        std::string raw;
        for (std::size_t n = 1; std::getline(in, raw); ++n) {
            std::string_view text = text::trim(raw);
            if (text.empty()) continue;
            auto v = json::parse_value(text);
            if (!v || !v->is_object()) bad_usage(fmt::format("script line {}: not a JSON object", n));
            if (!step(*v, n)) status = 1;
        }
        wait_all();
        return status;
    }

private:
    // Starts a command; its answer prints when it arrives, and `done` is set after that.
    std::shared_ptr<bool> call(const std::string& command, const json::Value& args, const json::Value* id) {
        auto done = std::make_shared<bool>(false);
        {
            std::lock_guard lock(mutex_);
            ++pending_;
        }
        std::optional<json::Value> echo = id ? std::optional<json::Value>(*id) : std::nullopt;
        app::dispatch(*st_, command, args, [this, echo, done](app::Answer a) {
            const bool ok = is_ok(a);
            if (const auto* written = std::get_if<json::Written>(&a.outcome))
                out.answer(echo ? &*echo : nullptr, *written);
            else out.line(answer_line(std::move(a), echo ? &*echo : nullptr));
            std::lock_guard lock(mutex_);
            answer_ok_ = ok;
            *done = true;
            --pending_;
            changed_.notify_all();
        });
        return done;
    }

    void wait_all() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return pending_ == 0; });
    }

    // One script line; false when it timed out.
    bool step(const json::Value& line, std::size_t n) {
        auto bad = [&](std::string_view why) { bad_usage(fmt::format("script line {}: {}", n, why)); };
        if (const json::Value* cmd = json::find(line, "cmd")) {
            if (!cmd->is_string()) bad("\"cmd\" must be a text");
            const json::Value* args = json::find(line, "args");
            const json::Value* id = json::find(line, "id");
            const json::Value* wait = json::find(line, "wait");
            if (wait && !wait->is_boolean()) bad("\"wait\" must be true or false");
            auto done = call(cmd->get<std::string>(), args ? *args : json::Value::object(), id);
            if (!wait || wait->get<bool>()) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return *done; });
            }
            return true;
        }
        if (const json::Value* ms = json::find(line, "sleep_ms")) {
            if (!ms->is_number_unsigned() && !(ms->is_number_integer() && ms->get<std::int64_t>() >= 0))
                bad("\"sleep_ms\" must be a whole number of milliseconds");
            std::this_thread::sleep_for(std::chrono::milliseconds(ms->get<std::uint64_t>()));
            return true;
        }
        if (const json::Value* name = json::find(line, "wait_event")) {
            if (!name->is_string()) bad("\"wait_event\" must be a text");
            const json::Value* where = json::find(line, "where");
            const json::Value* timeout = json::find(line, "timeout_ms");
            if (timeout && !timeout->is_number_unsigned()) bad("\"timeout_ms\" must be a whole number");
            std::string event = name->get<std::string>();
            auto match = [&](const app::RecordingHandle::Event& e) {
                return e.name == event && (!where || contains(e.payload, *where));
            };
            auto at =
                handle_->wait_for_event(match, cursor_,
                                        std::chrono::milliseconds(timeout ? timeout->get<std::uint64_t>() : 10000));
            if (!at) {
                out.line(json::Value{{"timeout", event}});
                return false;
            }
            cursor_ = *at + 1;
            return true;
        }
        if (const json::Value* state = json::find(line, "window_state")) {
            if (!state->is_object()) bad("\"window_state\" must be an object");
            WindowState s = handle_->window_state();
            bool fail = false;
            for (auto [key, field] : {std::pair{"visible", &s.visible}, std::pair{"minimized", &s.minimized},
                                      std::pair{"focused", &s.focused}, std::pair{"fail", &fail}}) {
                const json::Value* b = json::find(*state, key);
                if (!b) continue;
                if (!b->is_boolean()) bad(fmt::format("\"{}\" must be true or false", key));
                *field = b->get<bool>();
            }
            handle_->set_window_state(s);
            if (json::find(*state, "fail")) handle_->set_window_queries_fail(fail);
            return true;
        }
        if (const json::Value* event = json::find(line, "window_event")) {
            if (*event != "focused") bad("the only window event is \"focused\"");
            WindowState s = handle_->window_state();
            s.focused = true;
            handle_->set_window_state(s);
            lib::on_main_window_focused(*st_);
            return true;
        }
        bad("unknown line");
        return false;
    }

    std::shared_ptr<AppState> st_;
    std::shared_ptr<app::RecordingHandle> handle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t pending_ = 0;
    bool answer_ok_ = false;  // the last answer's outcome, for the single-command mode
    std::size_t cursor_ = 0;  // wait_event looks at events from here on
};

// One planned file of a --fetch plan.
struct PlanItem {
    installer::DownloadItem item;
    static const json::Reader<PlanItem> codec;
    static json::Decoded<PlanItem> read(const json::Value& v) {
        PlanItem p;
        std::string kind, target;
        std::optional<std::string> copy_from;
        TRY(json::fields(v, {"PlanItem"},
                         {json::req("hash_kind", kind), json::req("expected_hash", p.item.expected_hash),
                          json::req("url", p.item.url), json::req("target", target), json::req("size", p.item.size),
                          json::opt("copy_from", copy_from), json::def("trust_existing", p.item.trust_existing)}));
        if (kind == "sha1") p.item.hash_kind = fsutil::HashKind::Sha1;
        else if (kind == "sha256") p.item.hash_kind = fsutil::HashKind::Sha256;
        else return std::unexpected(fmt::format("unknown hash_kind `{}`", kind));
        p.item.target = target;
        if (copy_from) p.item.copy_from = *copy_from;
        return p;
    }
};
constinit const json::Reader<PlanItem> PlanItem::codec{PlanItem::read};

struct FetchPlan {
    std::string profile_id;
    std::size_t concurrency = 8;
    std::vector<PlanItem> items;
    static const json::Reader<FetchPlan> codec;
    static json::Decoded<FetchPlan> read(const json::Value& v) {
        FetchPlan p;
        TRY(json::fields(v, {"FetchPlan"},
                         {json::def("profile_id", p.profile_id), json::def("concurrency", p.concurrency),
                          json::req("items", p.items)}));
        return p;
    }
};
constinit const json::Reader<FetchPlan> FetchPlan::codec{FetchPlan::read};

// One download batch as an install runs it: the run's client, fresh counters, a reporter.
int run_fetch(AppState& st, const std::shared_ptr<app::RecordingHandle>& handle, const FetchPlan& plan) {
    std::vector<installer::DownloadItem> items;
    for (const auto& p : plan.items) items.push_back(p.item);
    auto counters = std::make_shared<installer::ProgressCounters>();
    auto r = [&] {
        installer::ProgressReporter reporter(handle, plan.profile_id, installer::InstallPhase::downloading, counters);
        return installer::download_all(std::move(items), st.api->http(), counters, st.install_cancel.take(),
                                       plan.concurrency);
    }();
    json::Value line = json::Value::object();
    if (r) line["ok"] = nullptr;
    else line["err"] = app::error_record(r.error());
    out.line(line);
    return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    lib::record_start(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> process_args{argc > 0 ? argv[0] : "qelm-cli"};
    if (!args.empty() && args.front() == "--minimized") {
        process_args.push_back(args.front());
        args.erase(args.begin());
    }
    if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
        std::fputs(usage, stdout);
        finish(0);
    }
    if (args.empty()) bad_usage("");
    if (args.front() == "--list-commands") {
        if (args.size() != 1) bad_usage("--list-commands takes no arguments");
        list_commands();
        finish(0);
    }

    std::optional<std::string> script;
    std::optional<FetchPlan> fetch;
    std::string command;
    json::Value command_args = json::Value::object();
    if (args.front() == "--script") {
        if (args.size() != 2) bad_usage("--script takes one file");
        script = args[1];
    } else if (args.front() == "--fetch") {
        if (args.size() != 2) bad_usage("--fetch takes one plan");
        std::string text = args[1];
        if (!text.starts_with('{')) {
            auto bytes = fsutil::read_file(text, fsutil::max_document_bytes, files::Links::follow);
            if (!bytes) bad_usage("cannot read " + text);
            text = std::move(*bytes);
        }
        auto plan = json::parse_value(text);
        if (!plan) bad_usage("PLAN is not JSON: " + plan.error());
        auto read = json::decode<FetchPlan>(*plan);
        if (!read) bad_usage("PLAN: " + read.error());
        fetch = std::move(*read);
    } else {
        if (args.size() > 2) bad_usage("too many arguments");
        command = args[0];
        if (args.size() == 2) {
            auto v = json::parse_value(args[1]);
            if (!v) bad_usage("ARGS_JSON is not JSON: " + v.error());
            command_args = std::move(*v);
        }
    }

    pause_mod_plans_for_tests();
    auto handle = std::make_shared<app::RecordingHandle>();
    handle->on_event([](const app::RecordingHandle::Event& e) {
        out.line(json::Value{{"event", e.name}, {"payload", e.payload}});
    });
    handle->on_window_request([](WindowOp op) { out.line(json::Value{{"window", app::window_op_name(op)}}); });
    handle->on_exit([](int code) {
        out.line(json::Value{{"exit", code}});
        finish(code);
    });
    // The launcher's arguments only: starting the command again could repeat for ever.
    std::vector<std::string> launcher_args(process_args.begin() + 1, process_args.end());
    handle->on_restart([launcher_args] {
        lib::restart_process(lib::launcher_program(), launcher_args, [] {
            out.line(json::Value{{"window", "restart"}});
        });
    });

    lib::SetupInput in{.args = std::move(process_args),
                       .locate = datadir::LocateInput::from_process(),
                       .handle = handle};
    auto st = lib::setup_app(std::move(in));
    if (!st) {
        std::fprintf(stderr, "qelm-cli: the start failed: %s\n", st.error().display().c_str());
        finish(1);
    }

    updater::test_seam::download_created = test_gate("QELM_CLI_TEST_GATE_UPDATE", **st);
    profiles::test_seam::between_read_and_write = test_hold("QELM_CLI_TEST_HOLD_PROFILE_CHANGE", **st);
    installer::test_seam::holding_lock = test_gate("QELM_CLI_TEST_GATE_INSTALL", **st);
    mods::test_seam::holding_lock = test_gate("QELM_CLI_TEST_GATE_MOD_COMMAND", **st);
    profiles::test_seam::copy_before_mods_lock = test_gate("QELM_CLI_TEST_GATE_COPY_MODS", **st);
    profiles::test_seam::copy_before_store = test_gate("QELM_CLI_TEST_GATE_COPY_STORE", **st);
    if (auto hold = test_hold("QELM_CLI_TEST_HOLD_MOD_PLAN", **st); hold && !mods::test_seam::plan_step)
        mods::test_seam::plan_step = [hold](std::size_t step) -> Status {
            if (step == 0) hold();
            return {};
        };
    if (fetch) finish(run_fetch(**st, handle, *fetch));
    Runner runner(*st, handle);
    if (!script) finish(runner.run_one(command, command_args));
    if (*script == "-") finish(runner.run_script(std::cin));
    std::ifstream file(*script);
    if (!file) bad_usage("cannot read " + *script);
    finish(runner.run_script(file));
}
