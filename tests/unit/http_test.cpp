/*
 * Tests the HTTP client against local fake servers: status phrases, streaming with the head before
 * any body piece, resuming with a Range header, body caps, stall limits and stop tokens, the TLS
 * root store, and error messages without the address. Requests go to a FakeService that answers as
 * told, or to a SilentServer that never answers. Stops come from a request's own token, from a
 * StopScope that covers the calling thread, or from scopes nested inside one another. The last
 * test runs several transfers at once through a Batch, driving it with perform and using stop and
 * resume.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http.hpp"
#include "platform/trust_anchor.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/sanitized.hpp"

namespace qelm::http {
namespace {

using Clock = std::chrono::steady_clock;

// https_only is turned off so the client can reach the fake services over plain http. value()
// assumes that creating the client succeeds.
std::shared_ptr<Client> plain_client() {
    Options o;
    o.https_only = false;
    o.user_agent = "QelmLauncher/test";
    return Client::create(o).value();
}

TEST(HttpStatusText, StandardPhrasesAndUnknownCodes) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    // 599 has no standard phrase, so the code is followed by a fixed placeholder.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpStream, TheHeadComesFirstAndThePiecesJoinUp) {
    test::FakeService service;
    std::string big(300'000, 'x');
    // A letter every 997 bytes means a piece that is dropped, repeated or reordered changes the
    // joined text, which an all-'x' body would hide.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    service.reply("GET", "/file", 200, big, {{"Content-Type", "application/octet-stream"}, {"X-Rev", "7"}});
    auto client = plain_client();
    std::string joined;
    int heads = 0, pieces_before_head = 0;
    auto head = client->stream(
        Request{.url = service.base() + "/file"},
        [&](const Head& h) {
            ++heads;
            EXPECT_EQ(h.status, 200);
            // The header is sent as "X-Rev" and looked up as "X-REV", so find_header must match
            // names without regard to case.
            EXPECT_EQ(find_header(h.headers, "X-REV"), "7");
            return true;
        },
        [&](std::string_view piece) {
            // Any piece seen before the head callback has run is counted here, and the count must
            // stay zero.
            if (heads == 0) ++pieces_before_head;
            joined.append(piece);
            return true;
        });
    ASSERT_TRUE(head);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(pieces_before_head, 0);
    EXPECT_EQ(joined, big);
}

TEST(HttpStream, TheCallerCanStopAtAnyPiece) {
    test::FakeService service;
    service.reply("GET", "/file", 200, std::string(300'000, 'x'));
    auto r = plain_client()->stream(
        Request{.url = service.base() + "/file"}, [](const Head&) { return true; },
        [](std::string_view) { return false; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::cancelled);
}

TEST(HttpStream, ResumingAsksForTheRestOfTheBody) {
    test::FakeService service;
    service.reply("GET", "/file", 200, "0123456789", {{"Content-Type", "application/octet-stream"}});
    // resume_from = 4 makes the client send "bytes=4-". The service then answers 206 with the last
    // six of the ten bytes, "456789".
    auto r = plain_client()->send(Request{.url = service.base() + "/file", .resume_from = 4});
    ASSERT_TRUE(r);
    EXPECT_EQ(service.requests().at(0).header("Range"), "bytes=4-");
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body, "456789");
}

TEST(HttpSend, ABodyPastItsCapIsRefusedAsTooLarge) {
    test::FakeService service;
    service.reply("GET", "/doc", 200, std::string(300'000, 'x'));
    auto client = plain_client();
    auto whole = client->send(Request{.url = service.base() + "/doc", .max_body_bytes = 300'000});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), 300'000u);
    // A cap of 300,000 against a body of 300,000 passes; one byte less fails as too_large.
    auto over = client->send(Request{.url = service.base() + "/doc", .max_body_bytes = 299'999});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Error::Kind::too_large);
    EXPECT_EQ(over.error().message, "answer too large");
}

// A body without a length is gathered in blocks and comes out whole and in order.
TEST(HttpSend, ABodyWithoutALengthArrivesWhole) {
    test::FakeService service;
    // Three MiB plus 12,345 bytes, so the body ends partway through a block. A letter every 4099
    // bytes makes any misordering show.
    std::string body((3 << 20) + 12'345, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
    service.serve_file("/chunked", {.body = body});
    auto r = plain_client()->send(Request{.url = service.base() + "/chunked"});
    ASSERT_TRUE(r) << r.error().message;
    // serve_file sends no content-length, so the client must gather the body without knowing its
    // size in advance.
    EXPECT_FALSE(find_header(r->headers, "content-length"));
    EXPECT_TRUE(r->body == body);
}

// A body without a length, gathered up to the cap of a document, takes about its own size in
// memory: the blocks grow with what has arrived, and each is freed as it joins the whole.
TEST(HttpSend, ABodyWithoutALengthAtTheCapTakesAboutItsOwnSizeInMemory) {
    test::FakeService service;
    // One byte under 64 MiB, the largest cap used for a document in these tests.
    const std::size_t size = (std::size_t{64} << 20) - 1;  // just under 64 MiB
    service.serve_file("/chunked", {.body = std::string(size, 'x')});
    // A separate program gathers the answer so its peak memory is measured on its own. It prints
    // the byte count and then the peak in KiB.
    auto run = test::run_process({QELM_GATHER_ANSWER, service.base() + "/chunked"}, {});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream out(run.out);
    std::size_t got = 0;
    std::uint64_t peak_kib = 0;
    out >> got >> peak_kib;
    EXPECT_EQ(got, size);
    // Sanitizers add memory of their own, so only the size is checked under them.
    QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS();
    // The whole of an install stays within about 100 MiB, whatever a host sends.
    EXPECT_LT(peak_kib << 10, std::uint64_t{100} << 20) << "peak memory " << (peak_kib >> 10) << " MiB";
}

// No request goes without a cap: an answer announced past it is refused before its body, one
// that never ends as soon as it passes the cap, through `send`, `stream` and a batch alike.
TEST(HttpCap, AnswersPastTheirCapAreRefusedAsTheyArrive) {
    test::FakeService service;
    // /endless sends for ever, /announced announces 64 MiB plus one byte, and /small announces
    // exactly 1 MiB.
    service.flood("GET", "/endless");
    service.flood("GET", "/announced", (64ull << 20) + 1);
    service.flood("GET", "/small", 1 << 20);
    struct Row {
        const char* path;
        std::uint64_t cap;
        std::uint64_t most_handed_on;  // the body bytes a receiver may see before the refusal
    };
    // For example, /announced capped at 64 MiB is refused on its announced length, so 0 body bytes
    // reach a receiver. /endless capped at 100,000 may hand on up to 100,000 bytes before it is
    // refused. /small capped one byte under its 1 MiB is refused with nothing handed on.
    const Row rows[] = {
        {"/endless", 64ull << 20, 64ull << 20},
        {"/announced", 64ull << 20, 0},
        {"/endless", 100'000, 100'000},
        {"/small", (1 << 20) - 1, 0},
    };
    auto client = plain_client();
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.path << " capped at " << row.cap);
        const Request request{.url = service.base() + row.path, .max_body_bytes = row.cap};
        // The same request is tried through send, then stream, then a batch; each must refuse it
        // as too_large.
        auto sent = client->send(request);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, Error::Kind::too_large);
        EXPECT_EQ(sent.error().message, "answer too large");

        std::uint64_t handed_on = 0;
        auto streamed = client->stream(
            request, [](const Head&) { return true; },
            [&](std::string_view piece) {
                handed_on += piece.size();
                return true;
            });
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().kind, Error::Kind::too_large);
        EXPECT_LE(handed_on, row.most_handed_on);

        // A Batch moves data only inside perform. on_done gets the result once, so the loop below
        // waits until done is set.
        Batch batch(*client);
        std::optional<std::expected<Head, Error>> done;
        handed_on = 0;
        ASSERT_TRUE(batch.start(request, {.on_head = [](const Head&) { return true; },
                                          .on_body =
                                              [&](std::string_view piece) {
                                                  handed_on += piece.size();
                                                  // Piece::taken tells the batch the piece has been
                                                  // used and the transfer may go on.
                                                  return Piece::taken;
                                              },
                                          .on_done = [&](std::expected<Head, Error> r) { done.emplace(std::move(r)); }}));
        while (!done) batch.perform(std::chrono::milliseconds(100));
        ASSERT_FALSE(*done);
        EXPECT_EQ(done->error().kind, Error::Kind::too_large);
        EXPECT_LE(handed_on, row.most_handed_on);
    }
    // At the cap exactly, an announced answer is whole.
    auto whole = client->send(Request{.url = service.base() + "/small", .max_body_bytes = 1 << 20});
    // With the cap equal to the announced 1 MiB, the answer arrives whole.
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->body.size(), 1u << 20);
}

TEST(HttpWaits, ASilentPeerEndsAsAStallOrACancel) {
    test::SilentServer silent;
    auto client = plain_client();

    auto start = Clock::now();
    // The silent server never answers, so a one-second stall_timeout must end this request as a
    // timeout. The 30-second bound only guards against a hang.
    auto stalled = client->send(Request{.url = silent.base() + "/file", .stall_timeout = std::chrono::seconds(1)});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, Error::Kind::timeout);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

    std::stop_source stop;
    // The stop is requested after 300 ms, while the request is still waiting on the silent host.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    start = Clock::now();
    auto cancelled = client->send(Request{.url = silent.base() + "/file", .stop = stop.get_token()});
    stopper.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, Error::Kind::cancelled);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// The client's stall limit and the calling thread's stop are every request's, whatever the
// request says: a request may shorten the limit but never lengthen or drop it.
TEST(HttpWaits, TheClientsStallLimitAndTheThreadsStopReachEveryRequest) {
    test::SilentServer silent;
    Options o;
    o.https_only = false;
    o.stall_limit = std::chrono::seconds(1);
    auto client = Client::create(o).value();
    struct Row {
        const char* name;
        std::chrono::seconds stall_timeout;
        bool scoped_stop;  // stopped 300 ms in through a scope of the sending thread
        Error::Kind kind;
    };
    // A stall_timeout of 0 leaves the client's one-second limit in force. Asking for 600 s still
    // ends after one second. The third row raises the client's limit to 600 s, so only the scoped
    // stop can end that request.
    const Row rows[] = {
        {"the client's limit", std::chrono::seconds(0), false, Error::Kind::timeout},
        {"a request asking for longer", std::chrono::seconds(600), false, Error::Kind::timeout},
        {"the thread's stop", std::chrono::seconds(0), true, Error::Kind::cancelled},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::stop_source stop;
        std::optional<StopScope> scope;
        if (row.scoped_stop) {
            // The rebuilt client with a 600-second limit is kept for the rest of the test,
            // including the sends to the fake service below.
            o.stall_limit = std::chrono::seconds(600);
            client = Client::create(o).value();
            // While the optional holds the StopScope, stop's token covers every request sent from
            // this thread.
            scope.emplace(stop.get_token());
        }
        // A request that would wait for good still comes back, a minute on, as a failure here.
        std::stop_source guard;
        // The condition variable is never notified and its predicate is always false. Each wait
        // therefore ends on its timeout, or early when `done` is set as the jthread is destroyed
        // at the end of the row.
        std::jthread watchdog([&](std::stop_token done) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait_for(lock, done, std::chrono::milliseconds(300), [] { return false; });
            if (row.scoped_stop) stop.request_stop();
            cv.wait_for(lock, done, std::chrono::seconds(60), [] { return false; });
            guard.request_stop();
        });
        const auto start = Clock::now();
        auto r = client->send(
            Request{.url = silent.base() + "/file", .stall_timeout = row.stall_timeout, .stop = guard.get_token()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, row.kind) << r.error().message;
        // Ending well under 60 s shows that the row's own limit or stop ended the request, not the
        // watchdog's guard.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    }

    // A thread that has stopped sends nothing more; another thread's scope is not this one's.
    test::FakeService service;
    service.reply("GET", "/doc", 200, "{}");
    std::stop_source stopped;
    stopped.request_stop();
    {
        // The scope's token is already stopped, so this thread's send fails at once as cancelled.
        // The new thread has no scope, so its send goes out.
        StopScope scope(stopped.get_token());
        auto r = client->send(Request{.url = service.base() + "/doc"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::cancelled);
        std::thread([&] { EXPECT_TRUE(client->send(Request{.url = service.base() + "/doc"})); }).join();
    }
    // Exactly one GET reached the service, the one from the other thread.
    EXPECT_EQ(service.count("GET", "/doc"), 1u);
    EXPECT_TRUE(client->send(Request{.url = service.base() + "/doc"})) << "the scope ended with its block";
}

// A workflow's stop reaches whatever it calls: a scope opened inside another adds its own stop
// and never hides the outer one, whether it may ever stop or not.
TEST(HttpWaits, AnOuterScopesStopReachesRequestsInsideAnInnerScope) {
    test::SilentServer silent;
    test::FakeService service;
    service.reply("GET", "/doc", 200, "{}");
    Options o;
    o.https_only = false;
    o.stall_limit = std::chrono::seconds(5);  // a request that missed the stop ends as a stall
    auto client = Client::create(o).value();
    for (bool inner_may_stop : {true, false}) {
        SCOPED_TRACE(inner_may_stop ? "an inner scope that may stop" : "an inner scope that never stops");
        std::stop_source outer_stop;
        std::stop_source inner_stop;
        StopScope outer(outer_stop.get_token());
        // A default-constructed stop_token can never be stopped, so this inner scope adds nothing
        // that could stop.
        StopScope inner(inner_may_stop ? inner_stop.get_token() : std::stop_token{});

        // Stopped while the request waits on a silent host.
        std::jthread stopper([&](std::stop_token done) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait_for(lock, done, std::chrono::milliseconds(300), [] { return false; });
            // No stop is requested if the jthread is already being torn down.
            if (!done.stop_requested()) outer_stop.request_stop();
        });
        const auto start = Clock::now();
        auto waiting = client->send(Request{.url = silent.base() + "/file"});
        ASSERT_FALSE(waiting);
        // `cancelled`, not the stall limit's `timeout`, tells that the stop ended it; the clock
        // is only a guard against a hang.
        EXPECT_EQ(waiting.error().kind, Error::Kind::cancelled) << waiting.error().message;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

        // Stopped already: nothing more goes out.
        auto next = client->send(Request{.url = service.base() + "/doc"});
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().kind, Error::Kind::cancelled);
    }
    // Across both rounds, no request reached /doc.
    EXPECT_EQ(service.count("GET", "/doc"), 0u);
}

// The roots a client parses once: the whole system bundle with the extra anchor, and none at all
// (so no connection) when the bundle cannot be read.
TEST(HttpTrust, TheRootStoreHoldsTheBundleAndTheAnchors) {
    const std::filesystem::path bundle = "/etc/ssl/certs/ca-certificates.crt";
    // Counts the objects in the store through OpenSSL's X509 store API.
    auto count = [](const tls::Store& s) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(s.get())); };
    auto system = tls::read_store(bundle, {});
    ASSERT_TRUE(system);
    EXPECT_GT(count(system), 10);

    test::TempDir dir;
    test::TestCert cert(dir);
    auto anchors = tls::read_trust_anchors(cert.cert()).value();
    auto both = tls::read_store(bundle, anchors);
    ASSERT_TRUE(both);
    // The test certificate gives one anchor, which adds exactly one object to the system bundle.
    EXPECT_EQ(count(both), count(system) + 1);

    // An unreadable bundle fails the whole store, even when anchors are given.
    EXPECT_FALSE(tls::read_store(dir.path() / "missing.pem", anchors));
}

TEST(HttpErrors, MessagesLeaveTheAddressOut) {
    auto client = plain_client();
    // Nothing listens on closed_port, so connecting fails. The path and query in the URL must not
    // appear in the message.
    std::string url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/secret/path?token=abc";
    auto r = client->send(Request{.url = url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::connect);
    EXPECT_EQ(r.error().message.find("/secret/path"), std::string::npos) << r.error().message;
    // A non-http scheme fails with kind other, not connect.
    auto bad = client->send(Request{.url = "ftp://127.0.0.1/file"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Error::Kind::other);
}

}  // namespace
}  // namespace qelm::http

namespace qelm::http {
namespace {

TEST(HttpBatch, TransfersShareConnectionsAndEndOnce) {
    test::FakeService service;
    service.reply("GET", "/a", 200, "hello");
    // /slow stalls once, for 5 s after its first 10 bytes, so it is still running when it is
    // stopped below.
    service.serve_file("/slow", {.body = std::string(10'000, 's'),
                                 .stall_at = 10,
                                 .stall = std::chrono::seconds(5),
                                 .stall_times = 1});
    auto client = plain_client();
    Batch batch(*client);
    int done = 0;
    std::string joined;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2; ++i) {
            // The callbacks are given by position: head, body, then done. The head callback
            // accepts only status 200.
            auto id = batch.start(Request{.url = service.base() + "/a"}, {[](const Head& h) { return h.status == 200; },
                                                                          [&](std::string_view piece) {
                                                                              joined.append(piece);
                                                                              return Piece::taken;
                                                                          },
                                                                          [&](std::expected<Head, Error> r) {
                                                                              EXPECT_TRUE(r);
                                                                              ++done;
                                                                          }});
            ASSERT_TRUE(id);
        }
        while (batch.running() > 0) batch.perform(std::chrono::milliseconds(100));
    }
    // Three rounds of two transfers each, so six completions and six copies of "hello".
    EXPECT_EQ(done, 6);
    EXPECT_EQ(joined, "hellohellohellohellohellohello");
    std::set<int> ports;
    for (const auto& r : service.requests()) {
        ports.insert(r.remote_port);
        // No Accept-Encoding header is sent, so bodies arrive as the service stored them.
        EXPECT_EQ(r.header("Accept-Encoding"), std::nullopt);
    }
    // Six requests used at most two client ports, which shows connections were reused between
    // rounds.
    EXPECT_LE(ports.size(), 2u);

    // A stopped transfer never calls back.
    bool called = false;
    auto slow = batch.start(Request{.url = service.base() + "/slow"},
                            {[](const Head&) { return true; }, [](std::string_view) { return Piece::taken; },
                             [&](std::expected<Head, Error>) { called = true; }});
    ASSERT_TRUE(slow);
    // One 200 ms perform starts the slow transfer and leaves it in its stall.
    batch.perform(std::chrono::milliseconds(200));
    // After stop, the transfer no longer counts as running, and no later perform calls its
    // on_done.
    batch.stop(*slow);
    EXPECT_EQ(batch.running(), 0u);
    batch.perform(std::chrono::milliseconds(10));
    EXPECT_FALSE(called);

    // A piece not taken pauses its transfer until resumed; then the same piece comes again.
    std::vector<std::string> seen;
    bool ended = false;
    auto held =
        batch.start(Request{.url = service.base() + "/a"}, {[](const Head&) { return true; },
                                                            [&](std::string_view piece) {
                                                                seen.emplace_back(piece);
                                                                // The first piece returns Piece::later, which pauses
                                                                // the transfer; every piece after it is taken.
                                                                return seen.size() == 1 ? Piece::later : Piece::taken;
                                                            },
                                                            [&](std::expected<Head, Error> r) {
                                                                EXPECT_TRUE(r);
                                                                ended = true;
                                                            }});
    ASSERT_TRUE(held);
    // One ten-second deadline covers both waits below.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (seen.empty() && Clock::now() < deadline) batch.perform(std::chrono::milliseconds(50));
    // These extra performs show that a paused transfer neither delivers another piece nor ends.
    for (int i = 0; i < 3; ++i) batch.perform(std::chrono::milliseconds(20));
    EXPECT_EQ(seen, std::vector<std::string>{"hello"});
    EXPECT_FALSE(ended);
    // Resuming delivers the held piece again, so seen holds "hello" twice before the transfer
    // ends.
    batch.resume(*held);
    while (!ended && Clock::now() < deadline) batch.perform(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen, (std::vector<std::string>{"hello", "hello"}));
}

}  // namespace
}  // namespace qelm::http
