/*
 * Tests the command dispatcher: each table row binds a name to a function, with the JSON keys of
 * its arguments in parameter order, and says whether it runs now on the caller's thread or as a
 * task on a worker. Every dispatch answers through one reply callback with an Answer whose outcome
 * is a plain text for dispatcher-level failures (unknown name, bad arguments, missing state), a
 * JSON value on success, or an AppError from the body. The fixture shares one RecordingHandle
 * between the invocation and the AppState, and its `call` helper waits for the answer and checks
 * that it came exactly once. The last two tests use the application's own command table through a
 * started TestApp.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/command.hpp"
#include "app/dispatch.hpp"
#include "app/recording_handle.hpp"
#include "state/state.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"

namespace qelm::app {
namespace {

// `a` is required and `b` falls back to 0 when absent, so a Pair round-trips as {"a":..., "b":0}.
struct Pair {
    std::string a;
    std::uint64_t b = 0;
    static const json::Codec<Pair> codec;
};
constexpr auto pair = json::describe<Pair>({"Pair"}, json::req("a", &Pair::a), json::def("b", &Pair::b));
constinit const json::Codec<Pair> Pair::codec = json::codec<pair>;

// Bodies that report what they were given and where they ran.
thread_local int body_runs = 0;
std::atomic<int> any_body_runs{0};

// Emits an event and returns the id, the flag (null when absent) and the id of the thread it ran
// on, so tests can tell a caller-thread run from a worker run.
Result<json::Value> echo(AppHandle& h, AppState&, std::string id, std::optional<bool> flag) {
    ++any_body_runs;
    h.emit("test://echo", id);
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    return json::Value{{"id", id},
                       {"flag", flag ? json::Value(*flag) : json::Value(nullptr)},
                       {"thread", thread.str()}};
}
Result<void> nothing(AppState&) {
    ++body_runs;
    ++any_body_runs;
    return {};
}
Result<std::vector<Pair>> pairs(Pair p, std::uint64_t n) { return std::vector<Pair>(n, p); }
Result<std::string> stateless(std::string url) { return url; }
// Throws instead of returning an error, so tests can check that the dispatcher turns exceptions
// into AppError::internal with the exception's message.
Result<int> throws(AppState&) { throw std::runtime_error("boom"); }
Result<int> fails(AppState&) { return fail(AppError::invalid("That is not allowed")); }
Result<std::optional<std::string>> maybe(std::optional<std::string> s) { return s; }

const CommandTable& table() {
    // Built once on first use. The handle and state parameters take no key names because the
    // invocation supplies them; "unbuilt" has no binding and must answer as if unknown.
    static const CommandTable t({
        {"echo_now", Runs::now, bind<&echo>({"id", "flag"})},
        {"echo_task", Runs::task, bind<&echo>({"id", "flag"})},
        {"nothing", Runs::now, bind<&nothing>()},
        {"pairs", Runs::task, bind<&pairs>({"pair", "n"})},
        {"stateless", Runs::task, bind<&stateless>({"url"})},
        {"throws", Runs::task, bind<&throws>()},
        {"throws_now", Runs::now, bind<&throws>()},
        {"fails", Runs::task, bind<&fails>()},
        {"maybe", Runs::now, bind<&maybe>({"s"})},
        {"unbuilt", Runs::task, {}},
    });
    return t;
}

struct Fixture : ::testing::Test {
    std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();
    // Reads `handle`, so `handle` must stay declared first; members initialise in declaration
    // order.
    std::shared_ptr<AppState> st = [this] {
        auto s = std::make_shared<AppState>();
        s->handle = handle;
        return s;
    }();

    // Dispatches and waits for the one answer, counting how often the reply ran.
    Answer call(std::string name, std::optional<json::Value> args = json::Value::object(), bool with_state = true) {
        // Shared with the reply so the count outlives `call` if a late reply comes, and its use
        // count shows when the dispatcher has dropped the reply.
        auto replies = std::make_shared<std::atomic<int>>(0);
        std::promise<Answer> p;
        auto f = p.get_future();
        Invocation inv{.command = name, .args = std::move(args), .st = with_state ? st : nullptr, .handle = handle};
        dispatch(table(), std::move(inv),
                 [replies, p = std::make_shared<std::promise<Answer>>(std::move(p))](Answer a) {
                     // Only the first answer fulfils the promise, since a second set_value would
                     // throw std::future_error; later answers just raise the count, which is
                     // checked below.
                     if (replies->fetch_add(1) == 0) p->set_value(std::move(a));
                 });
        // Bounds a hang to 30 seconds instead of blocking the test forever.
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        Answer a = f.get();
        // Once the dispatcher has let go of the reply, no second answer can come.
        EXPECT_TRUE(test::eventually([&] { return replies.use_count() == 1; }));
        EXPECT_EQ(replies->load(), 1);
        return a;
    }
    static std::string text(const Answer& a) {
        // Returns a placeholder when the outcome holds another alternative, so a wrong kind fails
        // the comparison instead of throwing.
        auto* s = std::get_if<std::string>(&a.outcome);
        return s ? *s : "<not text>";
    }
    static json::Value value(const Answer& a) {
        auto* v = std::get_if<json::Value>(&a.outcome);
        return v ? *v : json::Value("<not a value>");
    }
};

TEST_F(Fixture, ImmediateRunsOnTheCallerBeforeDispatchReturns) {
    bool answered = false;
    std::ostringstream me;
    me << std::this_thread::get_id();
    Invocation inv{.command = "echo_now", .args = json::Value{{"id", "x"}}, .st = st, .handle = handle};
    dispatch(table(), inv, [&](Answer a) {
        answered = true;
        EXPECT_EQ(value(a)["thread"], me.str());
        EXPECT_EQ(value(a)["flag"], nullptr);
    });
    // Set by the reply, so it can only be true here if the immediate command answered inside
    // dispatch.
    EXPECT_TRUE(answered);
    ASSERT_EQ(handle->events().size(), 1u);
    EXPECT_EQ(handle->events()[0].name, "test://echo");
}

TEST_F(Fixture, TasksRunOnAWorkerAndAnswerLater) {
    std::ostringstream me;
    me << std::this_thread::get_id();
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> answered{false};
    // Hold a worker's answer back to show that dispatch returns first.
    Invocation inv{.command = "echo_task",
                   .args = json::Value{{"id", "y"}, {"flag", true}},
                   .st = st,
                   .handle = handle};
    std::promise<Answer> done;
    auto fut = done.get_future();
    // Were the task run on this thread, gate.wait would never return, since the release comes only
    // after dispatch returns.
    dispatch(table(), inv, [&, gate](Answer a) {
        gate.wait();
        answered = true;
        done.set_value(std::move(a));
    });
    EXPECT_FALSE(answered);
    release.set_value();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    json::Value v = value(fut.get());
    // The worker's thread id must differ from the caller's.
    EXPECT_NE(v["thread"], me.str());
    EXPECT_EQ(v["id"], "y");
    EXPECT_EQ(v["flag"], true);
}

TEST_F(Fixture, UnknownNamesAnswerNotFoundExactlyAsSent) {
    any_body_runs = 0;
    // Names match exactly: a case change, a trailing space, a prefix, the empty name and a row
    // without a binding all answer the same not-found text with the name verbatim.
    for (std::string name : {"Echo_now", "echo_now ", "echo", "", "unbuilt"})
        EXPECT_EQ(text(call(name)), "Command " + name + " not found");
    EXPECT_EQ(any_body_runs, 0);
}

TEST_F(Fixture, ArgumentErrorsNameKeyCommandAndCause) {
    any_body_runs = 0;
    // The error names the first failing key in parameter order. A JSON array counts as having no
    // keys, a nullopt argument is a raw byte payload, -1 and 1.5 are refused as u64, and a
    // duplicate field inside a nested object is caught.
    EXPECT_EQ(text(call("echo_task")),
              "invalid args `id` for command `echo_task`: command echo_task missing required key id");
    EXPECT_EQ(text(call("echo_task", json::Value{{"id", 5}})),
              "invalid args `id` for command `echo_task`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(text(call("echo_task", json::Value{{"id", nullptr}})),
              "invalid args `id` for command `echo_task`: invalid type: null, expected a string");
    EXPECT_EQ(text(call("echo_now", json::Value{{"id", "x"}, {"flag", "yes"}})),
              "invalid args `flag` for command `echo_now`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(text(call("echo_task", json::Value::array())),
              "invalid args `id` for command `echo_task`: command echo_task missing required key id");
    EXPECT_EQ(text(call("echo_task", std::nullopt)),
              "invalid args `id` for command `echo_task`: command echo_task expected a value for key id but the IPC "
              "call used a bytes payload");
    EXPECT_EQ(text(call("pairs", json::Value{{"pair", {{"a", "x"}}}, {"n", -1}})),
              "invalid args `n` for command `pairs`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(text(call("pairs", json::parse(R"({"pair":{"a":"x","a":"y"},"n":1})").value())),
              "invalid args `pair` for command `pairs`: duplicate field `a`");
    EXPECT_EQ(text(call("pairs", json::Value{{"pair", {{"a", "x"}}}, {"n", 1.5}})),
              "invalid args `n` for command `pairs`: invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(any_body_runs, 0);
}

TEST_F(Fixture, OptionalArgumentsAndExtraMembers) {
    // An explicit null for an optional argument reads as absent, and keys no parameter names are
    // ignored.
    EXPECT_EQ(value(call("echo_now", json::Value{{"id", "x"}, {"flag", nullptr}, {"extra", {1, 2}}}))["flag"], nullptr);
    EXPECT_EQ(value(call("maybe")), nullptr);
    EXPECT_EQ(value(call("maybe", json::Value{{"s", "t"}})), "t");
    // A body without JSON arguments ignores whatever was sent, even a raw byte body.
    EXPECT_EQ(value(call("nothing", json::Value{{"anything", 1}})), nullptr);
    EXPECT_EQ(value(call("nothing", std::nullopt)), nullptr);
    EXPECT_EQ(value(call("pairs", json::Value{{"pair", {{"a", "x"}}}, {"n", 2}})),
              json::parse(R"([{"a":"x","b":0},{"a":"x","b":0}])").value());
}

TEST_F(Fixture, MissingStateIsAPlainTextUnlessTheBodyNeedsNone) {
    // A body that takes the state answers a plain text when the invocation has none, before any
    // argument is read.
    EXPECT_EQ(text(call("nothing", json::Value::object(), false)),
              "state not managed for field `st` on command `nothing`. You must call `.manage()` before using this "
              "command");
    // The handle comes before the state, the state before the JSON arguments.
    EXPECT_EQ(text(call("echo_task", json::Value::object(), false)),
              "state not managed for field `st` on command `echo_task`. You must call `.manage()` before using this "
              "command");
    // A body without a state parameter runs even with no state.
    EXPECT_EQ(value(call("stateless", json::Value{{"url", "https://x"}}, false)), "https://x");
}

TEST_F(Fixture, BodyErrorsAndThrowsBecomeRecords) {
    // Errors a body returns come back unchanged as records, not as text.
    auto a = call("fails");
    ASSERT_TRUE(std::holds_alternative<AppError>(a.outcome));
    EXPECT_EQ(std::get<AppError>(a.outcome), AppError::invalid("That is not allowed"));
    // Exceptions become internal errors whether the body ran now or as a task.
    for (const char* name : {"throws", "throws_now"}) {
        auto t = call(name);
        ASSERT_TRUE(std::holds_alternative<AppError>(t.outcome)) << name;
        EXPECT_EQ(std::get<AppError>(t.outcome), AppError::internal("boom"));
    }
}

TEST_F(Fixture, ManyConcurrentTasksEachAnswerOnce) {
    // Many tasks in flight at once; the promise is fulfilled only when the shared count reaches n,
    // so a lost answer makes the wait time out.
    constexpr int n = 64;
    std::atomic<int> answers{0};
    std::promise<void> all;
    for (int i = 0; i < n; ++i) {
        Invocation inv{.command = "echo_task",
                       .args = json::Value{{"id", std::to_string(i)}},
                       .st = st,
                       .handle = handle};
        dispatch(table(), inv, [&](Answer) {
            if (++answers == n) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answers.load(), n);
}

// The launcher calls from the window's own thread, which must stay free: a body that reads the
// disk or waits for a program (the free-space query runs df) answers from a worker. What answers
// at once, before `dispatch` returns on the caller's thread, only copies what the state holds, or
// is a cancel, which must reach the install or sign-in it ends even while every worker is busy.
TEST(CommandTable, AnswersAtOnceOnlyWhatTouchesNoFileAndWaitsForNothing) {
    test::TestApp app;
    ASSERT_TRUE(app.start());
    struct Row {
        const char* command;
        json::Value args;
        bool at_once;
    };
    const Row rows[] = {
        {"settings_get", json::Value::object(), true},
        {"mc_accounts", json::Value::object(), true},
        {"games_running", json::Value::object(), true},
        {"game_log", json::Value{{"instance_id", "none"}}, true},
        {"game_cancel_install", json::Value::object(), true},
        {"mc_cancel_sign_in", json::Value::object(), true},
        {"app_info", json::Value::object(), false},
        {"data_dir_info", json::Value::object(), false},
        {"data_dir_validate", json::Value{{"path", (app.dir() / "elsewhere").string()}}, false},
        {"data_dir_move", json::Value{{"path", "relative/folder"}}, false},  // refused: nothing moves
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        // Shared with the reply, which may outlive this loop pass when it runs on a worker; it
        // records the answering thread.
        auto answered = std::make_shared<std::promise<std::thread::id>>();
        auto at = answered->get_future();
        dispatch(*app.st, row.command, row.args,
                 [answered](Answer) { answered->set_value(std::this_thread::get_id()); });
        ASSERT_EQ(at.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // The reply runs on this thread exactly when the command is immediate.
        EXPECT_EQ(at.get() == std::this_thread::get_id(), row.at_once);
        // The table's own flag must agree with where the command actually answered.
        EXPECT_EQ(is_immediate(row.command), row.at_once);
    }
    EXPECT_FALSE(is_immediate("Settings_get"));  // names are matched exactly
}

TEST(CommandTable, ServesTheBuiltCommandsThroughTheSharedState) {
    // The environment values should show up in the app_info answer.
    test::TestApp app({{"QELM_DEV", "1"}, {"QELM_DOMAIN", "d.test"}});
    ASSERT_TRUE(app.start());
    auto answered = std::make_shared<std::promise<Answer>>();
    auto info_answer = answered->get_future();
    dispatch(*app.st, "app_info", json::Value{{"ignored", 1}},
             [answered](Answer a) { answered->set_value(std::move(a)); });
    ASSERT_EQ(info_answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    json::Value info = std::get<json::Value>(info_answer.get().outcome);
    EXPECT_EQ(info["domain"], "d.test");
    EXPECT_EQ(info["dev_tools"], true);
    // Development tools are on but mock mode is off.
    EXPECT_EQ(info["mock"], false);

    std::optional<Answer> got;
    dispatch(*app.st, "settings_get", json::Value::object(), [&](Answer a) { got = std::move(a); });
    ASSERT_TRUE(got);  // immediate: answered before dispatch returned
    // settings_get answers with the current settings snapshot, converted to JSON.
    EXPECT_EQ(std::get<json::Value>(got->outcome), json::to_value(lib::settings_snapshot(*app.st)));
}

}  // namespace
}  // namespace qelm::app
