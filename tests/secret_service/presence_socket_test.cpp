// The presence connection against a local WebSocket server over TLS, a fake service for
// GET /me and the token refresh, and the real Secret Service; durations scaled down.
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/recording_handle.hpp"
#include "platform/json.hpp"
#include "state/state.hpp"
#include "support/fake_service.hpp"
#include "support/ws_server.hpp"
#include "systems/api/client.hpp"
#include "systems/api/secrets.hpp"
#include "systems/api/session.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::presence {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Kind = test::WsServer::Received::Kind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view own = R"({"server":null,"status":"online","type":"presence"})";
constexpr const char* me_json =
    R"({"id":"me1","email":"a@b.example","display_name":"Alex_Morgan","email_verified":true})";

// TCP_NODELAY on this process's socket connected to `port` on the loopback (the client's end
// of a connection to a local server); none when there is no such socket.
std::optional<int> nodelay_towards(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        int on = 0;
        socklen_t size = sizeof on;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0) return on;
    }
    return std::nullopt;
}

// Keeps only the count of "friends://event" payloads and whether their users came as u0,
// u1, ...: a hello at the size limit gives hundreds of thousands.
class CountingHandle : public app::RecordingHandle {
public:
    void emit(std::string_view event, const json::Value& payload) override {
        if (event != "friends://event") return RecordingHandle::emit(event, payload);
        std::lock_guard lock(m_);
        in_order_ = in_order_ && payload["user_id"] == "u" + std::to_string(friends_);
        ++friends_;
    }
    std::pair<std::size_t, bool> friends() const {
        std::lock_guard lock(m_);
        return {friends_, in_order_};
    }

private:
    mutable std::mutex m_;
    std::size_t friends_ = 0;
    bool in_order_ = true;
};

struct Seen {
    Clock::time_point at;
    app::RecordingHandle::Event event;
};

class PresenceSocket : public ::testing::Test {
protected:
    void SetUp() override {
        set_timing(t);
        client = api::ApiClient::create(handle, service.base(), false).value();
        ASSERT_TRUE(api::set_session(*client, api::StoredSession{"tok-1", "ref-1", 0}));
        service.reply("GET", "/me", 200, me_json);
        handle->on_event([this](const app::RecordingHandle::Event& e) {
            std::lock_guard lock(m);
            seen.push_back({Clock::now(), e});
        });
    }
    void TearDown() override {
        stop();
        set_timing(Timing{});
    }

    // Starts the task the way the link does: the last own status held and the same text queued.
    void run(std::string url, std::optional<std::string> ca) {
        last->message = std::string(own);
        sender = std::make_unique<Sender>(outbox);
        sender->send(std::string(own));
        thread = std::thread([this, url = std::move(url), ca = std::move(ca)] {
            run_socket(task, SocketSetup{client, url, ca, last});
            finished = true;
        });
    }
    void run() { run(server.url(), cert.cert().string()); }
    // A fresh outbox and task with a stop of their own, for the next run.
    void renew() {
        stopping = std::stop_source();
        outbox = std::make_shared<Outbox>(stopping.get_token());
        task = std::make_shared<Task>(handle, outbox);
    }
    void stop() {
        stopping.request_stop();
        sender.reset();
        if (thread.joinable()) thread.join();
    }

    std::vector<Seen> events() {
        std::lock_guard lock(m);
        return seen;
    }
    // The "friends://connection" payloads as text, in order.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& s : events())
            if (s.event.name == "friends://connection") out.push_back(json::write(s.event.payload));
        return out;
    }
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        return server.wait_until(pred, timeout);
    }
    bool wait_state(std::string_view state, std::size_t n = 1, std::chrono::milliseconds timeout = 10s) {
        return wait_for(
            [&] {
                std::size_t k = 0;
                for (const auto& s : states()) k += s == state;
                return k >= n;
            },
            timeout);
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& r : server.received())
            if (r.kind == Kind::text) out.push_back(r.data);
        return out;
    }

    Timing t = Timing{}.scaled(0.02);
    test::TempDir dir;
    test::TestCert cert{dir};
    test::WsServer server{cert};
    test::FakeService service;
    std::shared_ptr<app::RecordingHandle> handle = std::make_shared<app::RecordingHandle>();
    std::shared_ptr<api::ApiClient> client;
    std::stop_source stopping;
    std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(stopping.get_token());
    std::shared_ptr<Task> task = std::make_shared<Task>(handle, outbox);
    std::shared_ptr<PresenceLast> last = std::make_shared<PresenceLast>();
    std::unique_ptr<Sender> sender;
    std::thread thread;
    std::atomic<bool> finished{false};
    std::mutex m;
    std::vector<Seen> seen;
};

constexpr const char* connecting = R"({"state":"connecting","retry_in_secs":null})";
constexpr const char* online = R"({"state":"online","retry_in_secs":null})";
constexpr const char* offline_null = R"({"state":"offline","retry_in_secs":null})";
std::string offline(int secs) { return R"({"state":"offline","retry_in_secs":)" + std::to_string(secs) + "}"; }

TEST_F(PresenceSocket, ConnectsWithTheBearerAndSendsTheOwnStatusTwice) {
    run();
    ASSERT_TRUE(server.wait_received(Kind::text, 2, 10s));
    auto hs = server.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(hs[0].target, "/ws");
    EXPECT_EQ(states(), (std::vector<std::string>{connecting, online}));
    EXPECT_EQ(texts(), (std::vector<std::string>{std::string(own), std::string(own)}));
    // Small frames are not held back waiting for the previous one's acknowledgement.
    EXPECT_EQ(nodelay_towards(server.port()), 1);
    // A status sent while online goes out as it is.
    sender->send(R"({"server":null,"status":"away","type":"presence"})");
    ASSERT_TRUE(server.wait_received(Kind::text, 3, 10s));
    EXPECT_EQ(texts().back(), R"({"server":null,"status":"away","type":"presence"})");
}

TEST_F(PresenceSocket, KeepAliveAfterSilenceAndPongsWithThePingsPayload) {
    run();
    ASSERT_TRUE(server.wait_received(Kind::text, 2, 10s));
    const auto connected = server.received().back().at;
    // A frame from the server before the keep-alive is due postpones it.
    std::this_thread::sleep_for(t.keep_alive * 2 / 3);
    const auto frame_at = Clock::now();
    server.send_text(R"({"type":"pong"})");
    ASSERT_TRUE(server.wait_received(Kind::text, 3, 10s));
    auto ping = server.received().back();
    EXPECT_EQ(ping.data, R"({"type":"ping"})");
    EXPECT_GE(ping.at - frame_at, t.keep_alive - 5ms);
    EXPECT_GE(ping.at - connected, t.keep_alive * 5 / 3 - 5ms);
    // The keep-alive starts a new period of its own.
    ASSERT_TRUE(server.wait_received(Kind::text, 4, 10s));
    // Both times are when the server read the pings: a late read of the first shortens the gap.
    EXPECT_GE(server.received().back().at - ping.at, t.keep_alive - 50ms);

    server.send_ping("p-42");
    ASSERT_TRUE(server.wait_received(Kind::pong, 1, 10s));
    for (const auto& r : server.received()) {
        if (r.kind == Kind::pong) {
            EXPECT_EQ(r.data, "p-42");
        }
    }
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(PresenceSocket, EventsReachThePageInOrderAndUnreadableFramesAreIgnored) {
    run();
    ASSERT_TRUE(wait_state(online));
    server.send_text("not json at all");
    server.send_text(R"({"type":"surprise","user_id":"x"})");
    server.send_text(
        R"({"type":"hello","user_id":"me","friends":[)"
        R"({"user_id":"a","status":"online"},{"user_id":"b","status":"away"},{"user_id":"c","status":"in_game"}]})");
    ASSERT_TRUE(wait_for([&] { return events().size() >= 5; }));
    auto all = events();
    std::vector<std::string> ids;
    std::set<std::string> times;
    for (const auto& s : all) {
        if (s.event.name != "friends://event") continue;
        ids.push_back(s.event.payload["user_id"].get<std::string>());
        times.insert(s.event.payload["presence"]["since"].get<std::string>());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(times.size(), 1u);
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(states(), (std::vector<std::string>{connecting, online}));
}

TEST_F(PresenceSocket, OnlyARefusedTokenLeadsToTheSessionCheck) {
    struct Row {
        int handshake_status;  // 0: accepted, then closed with `close_code`
        std::uint16_t close_code;
        std::size_t me_requests;
    };
    const Row rows[] = {{0, 4401, 1}, {0, 1000, 0}, {0, 4000, 0}, {401, 0, 1}, {403, 0, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "handshake " << row.handshake_status << " close " << row.close_code);
        test::WsServer fresh(cert);
        service.clear_log();
        renew();
        if (row.handshake_status) fresh.refuse_next({row.handshake_status});
        run(fresh.url(), cert.cert().string());
        if (!row.handshake_status) {
            ASSERT_TRUE(fresh.wait_received(Kind::text, 2, 10s));
            fresh.send_close(row.close_code);
        }
        // The next connection comes after the wait, whatever the check said.
        ASSERT_TRUE(fresh.wait_connections(row.handshake_status ? 1 : 2, 10s));
        EXPECT_EQ(service.count("GET", "/me"), row.me_requests);
        for (const auto& h : fresh.handshakes()) EXPECT_EQ(h.header("authorization"), "Bearer tok-1");
        stop();
    }
}

TEST_F(PresenceSocket, ARefusedSessionAfterA401EndsTheTask) {
    service.reply("GET", "/me", 401, R"({"code":"invalid_token"})");
    service.reply("POST", "/auth/refresh", 401, R"({"code":"invalid_refresh_token"})");
    server.refuse_next({401});
    run();
    ASSERT_TRUE(wait_for([&] { return finished.load(); }));
    EXPECT_EQ(states(), (std::vector<std::string>{connecting, offline_null}));
    EXPECT_EQ(service.count("GET", "/me"), 1u);
    EXPECT_EQ(server.handshakes().size(), 1u);
}

TEST_F(PresenceSocket, ARevokedSessionIsDeletedAndSignsOut) {
    run();
    ASSERT_TRUE(wait_state(online));
    server.send_text(R"({"type":"session_revoked"})");
    ASSERT_TRUE(wait_for([&] { return finished.load(); }));
    auto stored = api::read_secret(api::session_entry_name(false));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
    EXPECT_FALSE(client->has_session());
    std::vector<std::string> names;
    for (const auto& s : events()) names.push_back(s.event.name);
    EXPECT_EQ(names, (std::vector<std::string>{"friends://connection", "friends://connection", "auth://signed-out",
                                               "friends://connection"}));
    EXPECT_EQ(states().back(), offline_null);
    // The task has ended: nothing is left that could connect again.
    stop();
    EXPECT_EQ(server.handshakes().size(), 1u);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(PresenceSocket, BackOffGrowsToSixtyWithJitterAndASuccessStartsAgain) {
    // Refused eight times with a status that is not 401, then accepted.
    server.refuse_next({403, 403, 403, 403, 403, 403, 403, 403});
    run();
    // Eight waits and nine handshakes: far more than the usual ten seconds on a busy machine.
    ASSERT_TRUE(wait_state(online, 1, 60s));
    std::vector<std::pair<int, Clock::duration>> waits;  // (retry_in_secs, time to the next "connecting")
    auto all = events();
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        const auto& p = all[i].event.payload;
        if (p["state"] == "offline") waits.emplace_back(p["retry_in_secs"].get<int>(), all[i + 1].at - all[i].at);
    }
    const auto planned = task->planned_waits();
    const int expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
    ASSERT_EQ(waits.size(), std::size(expected));
    ASSERT_EQ(planned.size(), std::size(expected));
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        auto [secs, took] = waits[i];
        EXPECT_EQ(secs, expected[i]);
        EXPECT_EQ(planned[i].backoff, static_cast<std::uint64_t>(secs));
        // The jitter as drawn, within its bound: one step for each back-off second, up to five.
        EXPECT_GE(planned[i].jitter, 0ms);
        EXPECT_LE(planned[i].jitter, std::min(secs, 5) * t.jitter_step);
        EXPECT_EQ(planned[i].length, secs * t.second + planned[i].jitter);
        // The wait lasts what was planned: a lower bound on the clock, and an upper one only a
        // hang or a wait of real seconds reaches, whatever else the machine is doing.
        EXPECT_GE(took, planned[i].length);
        EXPECT_LT(took, planned[i].length + 10s);
    }
    // Drawn, not left out: eight draws of nothing are all but impossible.
    EXPECT_TRUE(std::ranges::any_of(planned, [](const PlannedWait& w) { return w.jitter > 0ms; }));
    EXPECT_EQ(service.count("GET", "/me"), 0u);
    server.drop();
    // The loss after the success waits one second again.
    ASSERT_TRUE(wait_state(offline(1), 2));
    auto s = states();
    auto up = std::find(s.begin(), s.end(), online);
    auto next = std::find_if(up, s.end(), [](const std::string& x) { return x.find("offline") != std::string::npos; });
    ASSERT_NE(next, s.end());
    EXPECT_EQ(*next, offline(1));
}

TEST_F(PresenceSocket, StopDuringAWaitOrAConnectionEmitsNothingMore) {
    // A back-off long enough that the stop surely comes during it, however busy the machine.
    Timing waiting = t;
    waiting.second = std::chrono::minutes(1);
    set_timing(waiting);
    server.refuse_next({403});
    run();
    ASSERT_TRUE(wait_state(offline(1)));
    // The stop waits for the task to end, and it ends at once: before the planned wait is out.
    const auto offline_at = events().back().at;
    stop();
    const auto stopped_at = Clock::now();
    ASSERT_EQ(task->planned_waits().size(), 1u);
    EXPECT_LT(stopped_at - offline_at, task->planned_waits()[0].length);
    EXPECT_EQ(states().back(), offline(1)) << "nothing after the stop";
    EXPECT_EQ(server.connections(), 0u);

    set_timing(t);
    renew();
    run();
    ASSERT_TRUE(server.wait_received(Kind::text, 2, 10s));
    stop();
    // The stop waited for the task to end: what the server sends now reaches no one.
    const auto count = events().size();
    server.send_text(R"({"type":"presence","user_id":"a","status":"online"})");
    server.send_close(1000);
    EXPECT_EQ(events().size(), count);
    EXPECT_EQ(states(), (std::vector<std::string>{connecting, offline(1), connecting, online}));
}

TEST_F(PresenceSocket, AnUntrustedCertificateOrAnotherHostNameNeverGetsTheToken) {
    test::TempDir other_dir;
    test::TestCert other_host(other_dir, "DNS:other.example");
    test::WsServer wrong_name(other_host);
    struct Row {
        const char* what;
        std::string url;
        std::optional<std::string> ca;
        test::WsServer* target;
    };
    const Row rows[] = {
        {"unknown CA", server.url(), std::nullopt, &server},
        {"unknown CA by name", server.url("localhost"), std::nullopt, &server},
        {"another host name", wrong_name.url(), other_host.cert().string(), &wrong_name},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        renew();
        run(row.url, row.ca);
        ASSERT_TRUE(wait_for([&] {
            std::size_t k = 0;
            for (const auto& s : states()) k += s == offline(2);
            return k >= 1;
        }));
        stop();
        EXPECT_TRUE(row.target->handshakes().empty());
        EXPECT_EQ(row.target->connections(), 0u);
        std::lock_guard lock(m);
        seen.clear();
    }
    // The same server is reached by its name once its anchor is trusted.
    renew();
    run(server.url("localhost"), cert.cert().string());
    ASSERT_TRUE(wait_state(online));
}

TEST_F(PresenceSocket, ABrokenOffCloseOrASilentServerEndsInOfflineAndAReconnect) {
    // With the real keep-alive, only the close limit can end the first three within the wait.
    Timing closing = t;
    closing.keep_alive = Timing{}.keep_alive;
    Timing long_closing = closing;
    long_closing.close_limit *= 10;
    struct Row {
        const char* what;
        std::string bytes;  // sent once online, then nothing more
        Timing timing;
        std::size_t me_requests;
        bool send_while_closing = false;  // an own status once the launcher answered the Close
    };
    const Row rows[] = {
        {"Close 1000", "\x88\x02\x03\xe8"s, closing, 0},
        {"Close 4401", "\x88\x02\x11\x31"s, closing, 1},
        {"Close 4401, a status sent meanwhile", "\x88\x02\x11\x31"s, long_closing, 1, true},
        {"invalid UTF-8", "\x81\x02\xc3\x28"s, closing, 0},
        {"nothing at all", "", t, 0},
        {"a frame announced and never finished", "\x81\x7e\x10\x00{"s, t, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::WsServer fresh(cert);
        service.clear_log();
        {
            std::lock_guard lock(m);
            seen.clear();
        }
        set_timing(row.timing);
        renew();
        fresh.leave_next_raw();
        run(fresh.url(), cert.cert().string());
        ASSERT_TRUE(wait_state(online));
        if (!row.bytes.empty()) fresh.send_raw(row.bytes);
        if (row.send_while_closing) {
            ASSERT_TRUE(fresh.wait_until(
                [&] {
                    for (const auto& r : fresh.received())
                        if (r.kind == Kind::raw && r.data.starts_with('\x88')) return true;
                    return false;
                },
                10s));
            sender->send(R"({"server":null,"status":"away","type":"presence"})");
        }
        ASSERT_TRUE(fresh.wait_connections(2, 10s));
        ASSERT_TRUE(wait_state(online, 2));
        EXPECT_EQ(states(), (std::vector<std::string>{connecting, online, offline(1), connecting, online}));
        EXPECT_EQ(service.count("GET", "/me"), row.me_requests);
        if (row.timing.keep_alive == t.keep_alive) {
            // Two keep-alive periods from before the handshake, at the least.
            auto all = events();
            EXPECT_GE(all[2].at - all[0].at, 2 * t.keep_alive);
        }
        stop();
    }
}

// The kinds (opcodes) of the frames a client sent, in order, from the bytes as read.
std::vector<int> client_frame_kinds(std::string_view bytes) {
    std::vector<int> kinds;
    while (bytes.size() >= 2) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i]));
        };
        std::uint64_t length = byte(1) & 0x7f;
        std::size_t head = 2;
        if (length == 126) {
            if (bytes.size() < 4) break;
            length = byte(2) << 8 | byte(3);
            head = 4;
        } else if (length == 127) {
            if (bytes.size() < 10) break;
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
            head = 10;
        }
        if (byte(1) & 0x80) head += 4;  // the mask
        if (bytes.size() - head < length) break;
        kinds.push_back(static_cast<int>(byte(0) & 0x0f));
        bytes.remove_prefix(head + length);
    }
    return kinds;
}

// A server that keeps the connection alive with Pings alone and never answers a keep-alive:
// each Ping is hearing from it, and a frame that puts off the keep-alive, so the connection
// stays up through several keep-alive periods, never dropped or made again.
TEST_F(PresenceSocket, PingsAloneKeepTheConnectionUp) {
    Timing pinged = t;
    pinged.keep_alive = 1s;
    set_timing(pinged);
    server.leave_next_raw();
    run();
    ASSERT_TRUE(wait_state(online));
    // Five a period, for three periods: longer than the two a connection may stay silent.
    std::size_t pings = 0;
    for (const auto until = Clock::now() + 3 * pinged.keep_alive; Clock::now() < until; ++pings) {
        server.send_ping("p" + std::to_string(pings));
        std::this_thread::sleep_for(pinged.keep_alive / 5);
    }
    const int text = 0x1, pong = 0xa;
    std::vector<int> sent;
    // Until the last Ping is answered.
    (void)wait_for([&] {
        std::string bytes;
        for (const auto& r : server.received())
            if (r.kind == Kind::raw) bytes += r.data;
        sent = client_frame_kinds(bytes);
        return std::count(sent.begin(), sent.end(), pong) >= static_cast<std::ptrdiff_t>(pings);
    });
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(states(), (std::vector<std::string>{connecting, online}));
    // The own status twice, a pong for each Ping, and no keep-alive.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), text), 2);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), pong), static_cast<std::ptrdiff_t>(pings));
    EXPECT_EQ(sent.size(), pings + 2);
}

// RFC 6455, 4.1: an answer that chooses what the client never offered fails the handshake.
TEST_F(PresenceSocket, AnAnswerNamingAnExtensionOrSubprotocolNeverOfferedIsRefused) {
    const std::pair<const char*, const char*> rows[] = {
        {"Sec-WebSocket-Extensions", "permessage-deflate"},
        {"Sec-WebSocket-Protocol", "chat"},
    };
    for (const auto& [name, value] : rows) {
        SCOPED_TRACE(name);
        test::WsServer fresh(cert);
        {
            std::lock_guard lock(m);
            seen.clear();
        }
        renew();
        fresh.answer_next_with_header(name, value);
        run(fresh.url(), cert.cert().string());
        ASSERT_TRUE(fresh.wait_received(Kind::text, 2, 10s));
        EXPECT_EQ(states(), (std::vector<std::string>{connecting, offline(1), connecting, online}));
        EXPECT_EQ(fresh.connections(), 2u);
        for (const auto& r : fresh.received()) EXPECT_EQ(r.connection, 2u);
        stop();
    }
}

// The most friends a hello may list is what the JSON reader's budget holds, well within the size
// limit: that hello, padded to the limit, emits every friend; one byte more, or one friend more,
// ends the connection, which is tried again.
TEST_F(PresenceSocket, AHelloAtTheLimitsEmitsEveryFriendAndALargerOneIsRetried) {
    // The limit the service's messages keep to, stated here rather than read from the client.
    constexpr std::size_t limit = std::size_t{16} << 20;  // 16 MiB
    set_timing(Timing{});  // reading and emitting it takes longer than two scaled keep-alive periods
    auto counting = std::make_shared<CountingHandle>();
    task = std::make_shared<Task>(counting, outbox);
    auto hello = [](std::size_t friends) {
        std::string text = R"({"type":"hello","user_id":"me","friends":[)";
        for (std::size_t i = 0; i < friends; ++i)
            text += (i ? "," : "") + R"({"user_id":"u)"s + std::to_string(i) +
                    R"(","status":"in_game","server":"play.example.org"})";
        return text + "]}";
    };
    std::size_t n = 1024, past = 0;  // a count that reads, one that does not
    while (json::parse_value(hello(2 * n))) n *= 2;
    past = 2 * n;
    while (past - n > 1) (json::parse_value(hello(n + (past - n) / 2)) ? n : past) = n + (past - n) / 2;
    std::string padded = hello(n);
    ASSERT_LT(padded.size(), limit);
    padded.append(limit - padded.size(), ' ');

    run();
    ASSERT_TRUE(server.wait_received(Kind::text, 2, 10s));
    server.send_text(padded);
    // A guard against a hang: reading and emitting them is minutes of work on a busy machine.
    ASSERT_TRUE(wait_for([&] { return counting->friends().first >= n; }, 300s));
    EXPECT_EQ(counting->friends(), std::make_pair(n, true));

    server.send_text(padded + " ");
    ASSERT_TRUE(server.wait_connections(2, 30s));
    server.send_text(hello(n + 1));
    ASSERT_TRUE(server.wait_connections(3, 30s));
    EXPECT_EQ(counting->friends().first, n);
}

}  // namespace
}  // namespace qelm::presence
