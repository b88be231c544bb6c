// Friends and live presence through qelm-cli scripts, each process on the private bus of its
// test with a real Secret Service: the mock feed and friends routes in development mode,
// and the connection's handshake against a plain-HTTP fake service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <regex>

#include "cli_secret_service/mock_cli.hpp"
#include "records/api/types/tokens.hpp"
#include "support/fake_service.hpp"
#include "systems/api/secrets.hpp"

namespace qelm::test {
namespace {

// Each script line is one JSON object followed by a newline, one command or wait per line.
std::string script_line(json::Value v) { return json::write(v) + "\n"; }

// The answer line of the command with this id.
json::Value answer_of(const std::vector<json::Value>& out, std::string_view id) {
    // Scans lines in output order and returns the first whose id equals `id`.
    for (const auto& l : out)
        if (l.contains("id") && l["id"] == id) return l;
    // A non-fatal failure: the test goes on with a null value.
    ADD_FAILURE() << "no answer for " << id;
    return nullptr;
}

// Collects entry[key] from each entry in list order; each entry is expected to hold that key as a
// string.
std::vector<std::string> ids_of(const json::Value& list, std::string_view key = "id") {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e[std::string(key)].get<std::string>());
    return out;
}

TEST(FriendsCli, MockModeFriendsFeedAndThePendingJump) {
    MockCli cli;
    std::string text;
    text += script_line({{"cmd", "auth_login"}, {"args", sign_in()}, {"id", "login"}});
    // No timeout_ms here, so the CLI's own default applies.
    text += script_line({{"wait_event", "friends://connection"}, {"where", {{"state", "connecting"}}}});
    text += script_line({{"wait_event", "friends://connection"}, {"where", {{"state", "online"}}}, {"timeout_ms", 3000}});
    text += script_line({{"window_state", {{"focused", false}}}});
    text += script_line({{"cmd", "friends_get"}, {"id", "before"}});
    text += script_line({{"cmd", "friend_request"}, {"args", {{"name", "nobody"}}}, {"id", "nobody"}});
    text += script_line({{"cmd", "friend_answer"}, {"args", {{"id", "fr_1"}, {"accept", true}}}, {"id", "accept"}});
    text += script_line({{"cmd", "friend_block"}, {"args", {{"user_id", "u_101"}, {"block", true}}}, {"id", "block"}});
    text += script_line({{"cmd", "friends_get"}, {"id", "after"}});
    // The long timeouts leave time for the mock feed to emit a presence event and, later, an
    // invite.
    text += script_line({{"wait_event", "friends://event"}, {"where", {{"type", "presence"}}}, {"timeout_ms", 12000}});
    text += script_line({{"wait_event", "friends://event"}, {"where", {{"type", "invite"}}}, {"timeout_ms", 21000}});
    text += script_line({{"window_event", "focused"}});
    text += script_line({{"wait_event", "app://navigate"}, {"timeout_ms", 2000}});
    // The script is written into the test's directory and passed by path.
    auto r = cli.run({"--script", cli.dir.write("friends.jsonl", text).string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto out = lines(r.out);

    auto before = ok(answer_of(out, "before"));
    // The seeded list: seven friends and three requests, the first two incoming and the last
    // outgoing.
    EXPECT_EQ(before["friends"].size(), 7u);
    EXPECT_EQ(ids_of(before["requests"]), (std::vector<std::string>{"fr_1", "fr_2", "fr_3"}));
    EXPECT_EQ(ids_of(before["requests"], "direction"), (std::vector<std::string>{"incoming", "incoming", "outgoing"}));
    EXPECT_TRUE(before["blocked"].empty());
    // A request to an unknown name comes back as an api error, Not found.
    expect_err(answer_of(out, "nobody"), "api", "Not found");
    // Accepting and blocking answer null on success.
    EXPECT_TRUE(ok(answer_of(out, "accept")).is_null());
    EXPECT_TRUE(ok(answer_of(out, "block")).is_null());
    auto after = ok(answer_of(out, "after"));
    // The accepted fr_1 leaves the requests list and u_101 now appears as blocked.
    EXPECT_EQ(ids_of(after["requests"]), (std::vector<std::string>{"fr_2", "fr_3"}));
    EXPECT_EQ(ids_of(after["blocked"]), std::vector<std::string>{"u_101"});

    // The presence payload's keys come out in ascending order at every depth.
    static const std::regex presence_line(
        R"(^\{"event":"friends://event","payload":\{"presence":\{"server":(null|"[^"]*"),"since":(null|"[^"]*"),"status":"[a-z_]+"\},"type":"presence","user_id":"u_10[1-7]"\}\}$)");
    // Scans the raw stdout text rather than parsed values, so the regex sees each line exactly as
    // printed, key order included.
    std::istringstream raw(r.out);
    std::size_t presence_lines = 0, navigations = 0;
    for (std::string line; std::getline(raw, line);) {
        // A substring test picks out presence lines. Each must match the whole pattern: status in
        // lower case with underscores, user ids u_101 to u_107.
        if (line.find(R"("type":"presence")") != std::string::npos) {
            ++presence_lines;
            EXPECT_TRUE(std::regex_match(line, presence_line)) << line;
        }
        if (line.find("app://navigate") != std::string::npos) {
            ++navigations;
            EXPECT_EQ(line, R"({"event":"app://navigate","payload":"friends"})");
        }
    }
    // At least two presence events came, and the focus produced one navigation only.
    EXPECT_GE(presence_lines, 2u);
    EXPECT_EQ(navigations, 1u);
}

// The fake service answers /me with a user. Its /ws answers 401 the first time and 403 every time
// after. The restored session's token must go out as a Bearer header on each handshake.
TEST(FriendsCli, TheHandshakeCarriesTheBearerAndOnlyA401ChecksTheSession) {
    FakeService service;
    service.reply("GET", "/me", 200, R"({"id":"me1","email":"a@b.example","display_name":"Alex_Morgan"})");
    std::atomic<int> handshakes{0};
    service.route("GET", "/ws", [&](const httplib::Request&, httplib::Response& res) {
        // handshakes++ == 0 gives the first request 401 and every later one 403. The counter is
        // atomic because the handler runs on the server's thread while the test thread reads the
        // service afterwards.
        res.status = handshakes++ == 0 ? 401 : 403;
        res.set_content(R"({"code":"nope"})", "application/json");
    });
    // The session is stored in the Secret Service before the CLI starts, so auth_restore finds
    // token tok-9.
    ASSERT_TRUE(api::write_secret("qelm-session", api::StoredSession{"tok-9", "ref-9", 0}.serialize()));

    // A plain Cli rather than MockCli, pointed at the fake service through QELM_API_BASE.
    Cli cli;
    cli.env["QELM_API_BASE"] = service.base();
    // Forwards the bus address so the child reaches the same Secret Service the session was
    // written to.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) cli.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    std::string text;
    text += script_line({{"cmd", "auth_restore"}, {"id", "restore"}});
    // The script ends at the offline event whose retry is 4 seconds, which bounds the run to three
    // handshakes.
    text += script_line({{"wait_event", "friends://connection"}, {"where", {{"retry_in_secs", 4}}}, {"timeout_ms", 20000}});
    auto r = cli.run({"--script", cli.dir.write("ws.jsonl", text).string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    std::vector<std::string> states;
    for (const auto& l : lines(r.out))
        if (l.contains("event") && l["event"] == "friends://connection") states.push_back(json::write(l["payload"]));
    // A connecting event comes before each attempt, and the retry delay doubles after each
    // refusal: 1, 2, 4.
    EXPECT_EQ(states, (std::vector<std::string>{
                          R"({"state":"connecting","retry_in_secs":null})", R"({"state":"offline","retry_in_secs":1})",
                          R"({"state":"connecting","retry_in_secs":null})", R"({"state":"offline","retry_in_secs":2})",
                          R"({"state":"connecting","retry_in_secs":null})", R"({"state":"offline","retry_in_secs":4})"}));
    auto ws = std::vector<LoggedRequest>{};
    for (const auto& req : service.requests())
        if (req.path() == "/ws") ws.push_back(req);
    // Three attempts, so three /ws requests; ASSERT before the loop checks each one.
    ASSERT_EQ(ws.size(), 3u);
    for (const auto& req : ws) EXPECT_EQ(req.header("authorization"), "Bearer tok-9");
    // One GET /me for the restore, one for the refused handshake; none for the 403s.
    EXPECT_EQ(service.count("GET", "/me"), 2u);
}

}  // namespace
}  // namespace qelm::test
