/*
 * Tests download_all, which brings a batch of DownloadItems into place from a scripted local
 * server. It resumes a leftover .part with a Range request, checks each file against a SHA-1 or
 * SHA-256 digest, retries after growing pauses and records progress in shared ProgressCounters.
 * The table rows vary what is on disk before a run (a .part, a target, a copy source) and how the
 * server answers (ignoring ranges, sending wrong or overlong bodies, cutting off, failing with a
 * status). Other tests cover hard-linked parts, concurrency and connection reuse, the first
 * failure stopping a batch, stalls, cancellation, URL schemes and TLS trust.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <httplib.h>

#include "platform/crypto.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"
#include "systems/installer/download.hpp"

namespace qelm::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A repeatable n-byte body of letters counted up from seed. The i/13 term keeps the pattern from
// repeating every 26 bytes. Seeds 'a' and 'A' give bodies of equal length that differ in every
// byte, which the rows use as wrong content.
std::string body_of(std::size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 26);
    return s;
}

// A downloader against a scripted local server, with quick pauses. Its stall limit lies far
// beyond what a busy machine reaches (a connection and its handshake count towards it); the tests
// of the stall set their own.
struct Fixture {
    test::FakeService server;
    test::TempDir dir;
    // retry_base is the first pause between attempts, and the row test expects it to double for
    // each later pause. stall is the longest silence a transfer may have.
    DownloadTimings timings{.retry_base = 20ms, .stall = 1min};
    // Plain http must be allowed because the fake server has no TLS. client is declared after
    // timings, so client_with reads a stall limit that is already set.
    std::shared_ptr<http::Client> client = client_with({.https_only = false});
    std::shared_ptr<ProgressCounters> counters = std::make_shared<ProgressCounters>();
    // Requesting stop here cancels a running batch through the token that run passes on.
    std::stop_source cancel;

    // A client with the fixture's stall limit, as the launcher's shared client has the downloads'.
    std::shared_ptr<http::Client> client_with(http::Options o) const {
        o.stall_limit = timings.stall;
        return http::Client::create(std::move(o)).value();
    }

    // The digest, size and URL all describe body, so the server must serve the same bytes at
    // /files/name. The target lies in out/ under the fixture's folder.
    DownloadItem item(const std::string& name, const std::string& body, HashKind kind = HashKind::Sha256) {
        DownloadItem it;
        it.hash_kind = kind;
        it.expected_hash = kind == HashKind::Sha256 ? crypto::sha256_hex(body) : crypto::sha1_hex(body);
        it.url = server.base() + "/files/" + name;
        it.target = dir / "out" / name;
        it.size = body.size();
        return it;
    }
    // concurrency is the number of transfer slots. Zero is accepted, as EmptyAndZeroSizedWork
    // shows.
    Status run(std::vector<DownloadItem> items, std::size_t concurrency = 8) {
        return download_all(std::move(items), *client, counters, cancel.get_token(), concurrency, timings);
    }
};

// The in-progress file the downloader resumes from: the target's name with .part appended.
fs::path part_of(const fs::path& target) { return fs::path(target.string() + ".part"); }

// Each row: a file route and what is on disk before, then what the downloader must do.
TEST(Downloader, BringsFilesIntoPlaceAsThePlanSays) {
    const std::string body = body_of(100'000);
    const std::string wrong = body_of(100'000, 'A');
    using Opt = std::optional<std::string>;
    struct Row {
        std::string name;
        test::FileScript script;
        std::function<void(Fixture&, DownloadItem&)> before;
        std::optional<std::string> error;  // the item's message; none: success
        // Opt{} stands for a request with no Range header. An empty list means no request was
        // made.
        std::vector<Opt> ranges;  // the Range header of each request
        std::uint64_t done_bytes;
        std::optional<std::string> target_bytes;  // none: no target
        bool no_part = false;  // nothing is left at the ".part" either
    };
    // part_with and target_with return setup steps that leave the given bytes at the .part or at
    // the target before the run.
    auto part_with = [](std::string bytes) {
        return [bytes](Fixture&, DownloadItem& it) {
            fs::create_directories(it.target.parent_path());
            std::ofstream(part_of(it.target), std::ios::binary) << bytes;
        };
    };
    auto target_with = [](std::string bytes) {
        return [bytes](Fixture&, DownloadItem& it) {
            fs::create_directories(it.target.parent_path());
            std::ofstream(it.target, std::ios::binary) << bytes;
        };
    };
    auto none = [](Fixture&, DownloadItem&) {};
    const std::uint64_t size = body.size();
    // Worked cases: a .part of 30 000 right bytes is resumed with bytes=30000-. A .part of 30 000
    // wrong bytes is resumed first, the whole then fails its digest and is fetched again from 0.
    // When a server ignores the range and answers 200 with the whole body, the file is rewritten
    // and done_bytes ends at 100 000, not 130 000.
    const std::vector<Row> rows = {
        {"a fresh file", {.body = body}, none, {}, {Opt{}}, size, body},
        {"a .part resumes with a range",
         {.body = body},
         part_with(body.substr(0, 30'000)),
         {},
         {"bytes=30000-"},
         size,
         body},
        {"a .part that went wrong before its end is fetched again from 0",
         {.body = body},
         part_with(wrong.substr(0, 30'000)),
         {},
         {"bytes=30000-", Opt{}},
         size,
         body},
        {"a 200 to a ranged request rewrites without counting twice",
         {.body = body, .honour_range = false},
         part_with(wrong.substr(0, 30'000)),
         {},
         {"bytes=30000-"},
         size,
         body},
        {"an oversize .part is fetched again from 0", {.body = body}, part_with(body + "xx"), {}, {Opt{}}, size, body},
        {"a .part of exactly the size is checked without a request",
         {.body = body},
         part_with(body),
         {},
         {},
         size,
         body},
        {"a .part of the right size but wrong content is fetched again",
         {.body = body},
         part_with(wrong),
         {},
         {Opt{}},
         size,
         body},
        {"a trusted file of the right length is counted unread even when wrong",
         {.body = body},
         [&](Fixture& f, DownloadItem& it) {
             // With trust_existing set, a target of the planned length counts as done unread, so
             // its wrong bytes stay.
             target_with(wrong)(f, it);
             it.trust_existing = true;
         },
         {},
         {},
         size,
         wrong},
        {"a trusted file longer than planned is fetched again, even when it begins right",
         {.body = body},
         [&](Fixture& f, DownloadItem& it) {
             // Length alone decides trust: 100 004 bytes is not the planned 100 000, so the file
             // is fetched again.
             target_with(body + "tail")(f, it);
             it.trust_existing = true;
         },
         {},
         {Opt{}},
         size,
         body},
        {"an untrusted wrong file of the right length is fetched again",
         {.body = body},
         target_with(wrong),
         {},
         {Opt{}},
         size,
         body},
        {"the copy shortcut needs no request",
         {.body = body},
         [&](Fixture& f, DownloadItem& it) { it.copy_from = f.dir.write("elsewhere/same.bin", body); },
         {},
         {},
         size,
         body},
        {"a wrong copy falls back to the download",
         {.body = body},
         [&](Fixture& f, DownloadItem& it) { it.copy_from = f.dir.write("elsewhere/other.bin", wrong); },
         {},
         {Opt{}},
         size,
         body},
        {"one mismatch is fetched again at once",
         {.body = body, .wrong_body = wrong, .wrong_times = 1},
         none,
         {},
         {Opt{}, Opt{}},
         size,
         body},
        {"a second mismatch fails with no target",
         {.body = body, .wrong_body = wrong, .wrong_times = -1},
         none,
         "x.bin does not match its expected hash",
         {Opt{}, Opt{}},
         0,
         std::nullopt,
         true},
        {"a body longer than its size is cut off as a mismatch",
         {.body = body + "tail", .wrong_times = 0},
         none,
         "x.bin does not match its expected hash (the answer ran past its published size of 100000 bytes)",
         {Opt{}, Opt{}},
         0,
         std::nullopt},
        {"416 fails four attempts and leaves no file",
         {.body = body, .status = 416},
         none,
         "download failed (416 Range Not Satisfiable)",
         {Opt{}, Opt{}, Opt{}, Opt{}},
         0,
         std::nullopt,
         true},
        {"a cut transfer resumes on the next attempt",
         {.body = body, .cut_at = 40'000, .cut_times = 1},
         none,
         {},
         {Opt{}, "bytes=40000-"},
         size,
         body},
        {"failed attempts take their bytes back",
         {.body = body, .honour_range = false, .cut_at = 40'000, .cut_times = 4},
         none,
         "",
         {Opt{}, "bytes=40000-", "bytes=40000-", "bytes=40000-"},
         0,
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh fixture per row, so server records, counters and the folder start empty.
        Fixture f;
        f.server.serve_file("/files/x.bin", row.script);
        DownloadItem it = f.item("x.bin", body);
        row.before(f, it);
        auto start = Clock::now();
        auto r = f.run({it});
        auto took = Clock::now() - start;
        if (row.error) {
            ASSERT_FALSE(r);
            // An empty expected message checks only that the run failed.
            if (!row.error->empty()) {
                EXPECT_EQ(r.error().text(), *row.error);
            }
        } else {
            ASSERT_TRUE(r) << r.error().debug();
        }
        EXPECT_EQ(f.server.ranges("/files/x.bin"), row.ranges);
        EXPECT_EQ(f.counters->done_bytes.load(), row.done_bytes);
        // total_bytes holds the planned size even when the item fails or is taken from disk.
        EXPECT_EQ(f.counters->total_bytes.load(), size);
        EXPECT_EQ(f.counters->files_total.load(), 1u);
        EXPECT_EQ(f.counters->files_done.load(), row.error ? 0u : 1u);
        if (row.target_bytes) {
            EXPECT_EQ(test::TempDir::read(it.target), *row.target_bytes);
            EXPECT_FALSE(fs::exists(part_of(it.target)));
        } else {
            EXPECT_FALSE(fs::exists(it.target));
        }
        if (row.no_part) {
            EXPECT_FALSE(fs::exists(part_of(it.target)));
        }
        // Three pauses of 20, 40 and 80 ms before the fourth attempt.
        if (row.ranges.size() == 4) {
            EXPECT_GE(took, 140ms);
        }
    }
}

// A ".part" that is a second name of a file elsewhere (a backup's hard link, say) is not ours to
// resume: that file keeps its bytes and its one name whatever the ".part" held, and the item
// is fetched whole into a file of its own, beneath the data root as the installer has it.
TEST(Downloader, APartWithOtherHardLinksIsNeverResumedNorWrittenThrough) {
    const std::string body = body_of(100'000);
    struct Row {
        std::string name;
        std::string outside;  // what the other name holds
        test::FileScript script;
        bool copy = false;  // the item has a matching file to copy from
    };
    const std::vector<Row> rows = {
        {"the right first bytes, a range honoured", body.substr(0, 30'000), {.body = body}},
        {"the right first bytes, a range answered with the whole file",
         body.substr(0, 30'000),
         {.body = body, .honour_range = false}},
        {"the whole file", body, {.body = body}},
        {"the whole file, with a copy to take", body, {.body = body}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        test::OwnTempDir data;
        f.server.serve_file("/files/x.bin", row.script);
        DownloadItem it = f.item("x.bin", body);
        it.target = data / "builds/x.bin";
        if (row.copy) it.copy_from = f.dir.write("elsewhere/same.bin", body);
        const fs::path outside = f.dir.write("backup/x.bin", row.outside);
        fs::create_directories(it.target.parent_path());
        // The .part becomes a second name of outside, so any write through it would change
        // outside's bytes.
        fs::create_hard_link(outside, part_of(it.target));

        auto r = f.run({it});
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_TRUE(test::TempDir::read(outside) == row.outside) << "the file elsewhere was written";
        // A link count back at 1 shows the .part name no longer points at outside.
        EXPECT_EQ(fs::hard_link_count(outside), 1u);
        EXPECT_TRUE(test::TempDir::read(it.target) == body);
        EXPECT_EQ(fs::hard_link_count(it.target), 1u);
        EXPECT_FALSE(fs::exists(part_of(it.target)));
        using Opt = std::optional<std::string>;
        // With a matching copy source no request is made. Otherwise there is one whole request
        // without a Range, even when the .part began with the right bytes.
        EXPECT_EQ(f.server.ranges("/files/x.bin"), row.copy ? std::vector<Opt>{} : std::vector<Opt>{Opt{}});
        EXPECT_EQ(f.counters->done_bytes.load(), body.size());
    }
}

// The server has 256 MiB to send, the first bytes exactly the file: the transfer must stop
// once the body passes its size, not read on to the end, and still count as a mismatch.
TEST(Downloader, ABodyPastItsSizeIsCutOffAsItStreams) {
    Fixture f;
    const std::string body = body_of(100'000);
    // 256 MiB is about 2 680 times the file's size, so a client that read on to the end would show
    // it plainly in most_sent.
    constexpr std::size_t offered = std::size_t{256} << 20;
    struct Seen {
        std::atomic<int> requests{0}, cut{0};
        std::atomic<std::size_t> most_sent{0};
    };
    auto seen = std::make_shared<Seen>();
    // Each request streams the body over and over. A failing sink.write means the client dropped
    // the connection, and is counted as a cut.
    f.server.route("GET", "/files/x.bin", [seen, body](const httplib::Request&, httplib::Response& res) {
        ++seen->requests;
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("application/octet-stream",
                                         [seen, body, sent, offered](std::size_t, httplib::DataSink& sink) {
                                             if (*sent >= offered) {
                                                 sink.done();
                                                 return true;
                                             }
                                             if (!sink.write(body.data(), body.size())) {
                                                 ++seen->cut;
                                                 return false;
                                             }
                                             *sent += body.size();
                                             if (*sent > seen->most_sent) seen->most_sent = *sent;
                                             return true;
                                         });
    });
    auto r = f.run({f.item("x.bin", body)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "x.bin does not match its expected hash (the answer ran past its published size of 100000 bytes)");
    // Both attempts were cut off early: what the kernel buffers, never the whole body.
    EXPECT_EQ(seen->requests.load(), 2);
    // The server notices the cut only after the client has gone, so the count is awaited rather
    // than read at once.
    EXPECT_TRUE(test::eventually([&] { return seen->cut.load() == 2; })) << seen->cut.load();
    // Any bound well below the offer shows the transfer stopped early; a quarter leaves room for
    // buffering.
    EXPECT_LT(seen->most_sent.load(), offered / 4);
    // The bytes of both failed attempts are taken back, so none stay counted.
    EXPECT_EQ(f.counters->done_bytes.load(), 0u);
}

TEST(Downloader, EmptyAndZeroSizedWork) {
    Fixture f;
    // An empty batch succeeds, counts no files and makes no request.
    ASSERT_TRUE(f.run({}));
    EXPECT_EQ(f.counters->files_total.load(), 0u);
    EXPECT_TRUE(f.server.requests().empty());

    f.server.serve_file("/files/empty", {.body = ""});
    auto it = f.item("empty", "");
    // A zero-byte file still gets an empty target, even with zero slots.
    ASSERT_TRUE(f.run({it}, 0));
    EXPECT_TRUE(fs::exists(it.target));
    EXPECT_EQ(fs::file_size(it.target), 0u);
    EXPECT_EQ(f.counters->files_done.load(), 1u);
}

TEST(Downloader, BothDigestKinds) {
    Fixture f;
    const std::string body = body_of(5000);
    f.server.serve_file("/files/a", {.body = body});
    f.server.serve_file("/files/b", {.body = body});
    auto a = f.item("a", body, HashKind::Sha1);
    auto b = f.item("b", body, HashKind::Sha256);
    b.expected_hash = crypto::sha256_hex(body);
    // The expected digest is upper-cased, so digests must be compared without regard to case.
    for (char& c : b.expected_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(f.run({a, b}));
    EXPECT_EQ(test::TempDir::read(a.target), body);
    EXPECT_EQ(test::TempDir::read(b.target), body);
}

// Many megabytes: a transfer that outruns the writing of its file waits for it and goes on in
// the same request, on one driving thread (3 slots) or either of two (4 slots).
TEST(Downloader, LargeFilesArriveWholeInOneRequestEach) {
    for (int files : {3, 4}) {
        SCOPED_TRACE(files);
        Fixture f;
        std::vector<DownloadItem> items;
        for (int i = 0; i < files; ++i) {
            // 12 MiB plus i bytes with a different seed, so each body differs in length as well as
            // content.
            std::string body = body_of((12 << 20) + i, static_cast<char>('a' + i));
            std::string name = "big" + std::to_string(i);
            f.server.serve_file("/files/" + name, {.body = body});
            items.push_back(f.item(name, body, HashKind::Sha1));
        }
        // One slot per file, so all transfers run at the same time.
        auto r = f.run(items, static_cast<std::size_t>(files));
        ASSERT_TRUE(r) << r.error().debug();
        for (const auto& it : items) {
            EXPECT_EQ(fs::file_size(it.target), it.size);
            // Exactly one GET per file: writing slower than the network must not split or restart
            // a transfer.
            EXPECT_EQ(f.server.count("GET", "/files/" + it.target.filename().string()), 1u) << it.target;
        }
        EXPECT_EQ(f.counters->done_bytes.load(), f.counters->total_bytes.load());
        EXPECT_EQ(f.counters->files_done.load(), static_cast<std::uint64_t>(files));
    }
}

TEST(Downloader, InFlightAndConnectionsStayWithinTheConcurrency) {
    // 3 slots run on one driving thread, 8 on two that share the transfers.
    for (std::size_t concurrency : {3u, 8u}) {
        SCOPED_TRACE(concurrency);
        Fixture f;
        std::vector<DownloadItem> items;
        for (int i = 0; i < 24; ++i) {
            std::string body = body_of(20'000 + i, static_cast<char>('a' + i));
            std::string name = "f" + std::to_string(i);
            // The 30 ms delay keeps requests in flight together, so the concurrency limit is
            // actually reached.
            f.server.serve_file("/files/" + name, {.body = body, .delay = 30ms});
            items.push_back(f.item(name, body));
        }
        ASSERT_TRUE(f.run(items, concurrency));
        EXPECT_LE(f.server.max_in_flight(), concurrency);
        // At least two at once shows the slots really run in parallel.
        EXPECT_GE(f.server.max_in_flight(), 2u);
        EXPECT_EQ(f.counters->files_done.load(), 24u);
        EXPECT_EQ(f.counters->done_bytes.load(), f.counters->total_bytes.load());

        // A second batch of the same client (as an install runs two) goes on over the same
        // connections: one per transfer slot, however many requests.
        for (auto& it : items) it.target = f.dir / "again" / it.target.filename();
        ASSERT_TRUE(f.run(items, concurrency));
        std::set<int> connections;
        // Requests over one connection share a client port, so distinct ports count connections.
        for (const auto& r : f.server.requests()) connections.insert(r.remote_port);
        // 24 requests in each of the two batches.
        EXPECT_EQ(f.server.requests().size(), 48u);
        EXPECT_LE(connections.size(), concurrency);
    }
}

TEST(Downloader, TheFirstFailureStopsTheBatchAndItsPartsResumeNextTime) {
    Fixture f;
    const std::string big = body_of(200'000);
    f.server.serve_file("/files/missing", {.status = 404});
    // Falls silent after its first bytes, long enough to be in flight when the other fails.
    f.server.serve_file("/files/big", {.body = big, .stall_at = 50'000, .stall = 3s, .stall_times = 1});
    auto missing = f.item("missing", "whatever");
    auto bigger = f.item("big", big);
    // Present and trusted, but after the failure in list order: never counted.
    auto present = f.item("present", "p");
    present.trust_existing = true;
    f.dir.write("out/present", "p");
    // The 10 s stall limit is above big's 3 s silence, so big is still waiting, not timed out,
    // when missing fails.
    f.timings.stall = 10s;
    // With two slots, bigger and missing start together. Once missing's four attempts fail, never
    // is not started and present, though trusted, is not counted.
    auto r = f.run({bigger, missing, f.item("never", "x"), present}, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network);
    EXPECT_EQ(r.error().text(), "download failed (404 Not Found)");
    // A 404 is retried like other failures, for four requests in all.
    EXPECT_EQ(f.server.count("GET", "/files/missing"), 4u);
    EXPECT_EQ(f.server.count("GET", "/files/never"), 0u);
    EXPECT_EQ(f.counters->files_done.load(), 0u);
    // big was stopped during its silence, and its first 50 000 bytes are kept in the .part.
    EXPECT_EQ(fs::file_size(part_of(bigger.target)), 50'000u);

    auto again = f.run({bigger});
    ASSERT_TRUE(again) << again.error().debug();
    // The next run resumes from exactly those kept bytes.
    EXPECT_EQ(f.server.ranges("/files/big").back(), "bytes=50000-");
    EXPECT_EQ(test::TempDir::read(bigger.target), big);
}

TEST(Downloader, AStallFailsAsTimedOut) {
    Fixture f;
    const std::string body = body_of(60'000);
    // On each of four attempts the server goes silent for 4 s after 1 000 bytes, longer than the 1
    // s stall limit set below, so every attempt times out.
    f.server.serve_file("/files/slow", {.body = body, .stall_at = 1000, .stall = 4s, .stall_times = 4});
    f.timings.retry_base = 1ms;
    f.timings.stall = 1s;
    auto it = f.item("slow", body);
    auto r = f.run({it});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network);
    EXPECT_EQ(r.error().text(), "timed out");
    EXPECT_EQ(f.server.count("GET", "/files/slow"), 4u);
    EXPECT_EQ(f.counters->done_bytes.load(), 0u);
    // Bytes received before a stall are kept in the .part but never counted as done.
    EXPECT_EQ(fs::file_size(part_of(it.target)), 1000u);
}

TEST(Downloader, CancelEndsTheItemAndKeepsItsPart) {
    const std::string body = body_of(80'000);
    struct Row {
        std::string name;
        test::FileScript script;
        std::function<void(Fixture&, const DownloadItem&)> cancel_when;  // run on a helper thread
        std::size_t requests;
        std::uint64_t part_bytes;
    };
    // Cancels once the .part holds `n` bytes and `later` has passed.
    auto when_part_has = [](std::uint64_t n, std::chrono::milliseconds later = 0ms) {
        return [n, later](Fixture& f, const DownloadItem& it) {
            std::error_code ec;
            while (fs::file_size(part_of(it.target), ec) < n || ec) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(later);
            f.cancel.request_stop();
        };
    };
    // Each row starts from 10 000 bytes in the .part. "at an attempt" stops before the run, so no
    // request is made and the 10 000 bytes stay. "during a stall" stops at 20 000 while the server
    // is silent for ten minutes. "in a pause" stops 50 ms into the minute's pause that follows a
    // cut at 30 000.
    const std::vector<Row> rows = {
        {"at an attempt", {.body = body}, [](Fixture& f, const DownloadItem&) { f.cancel.request_stop(); }, 0, 10'000},
        {"during a stall",
         {.body = body, .stall_at = 20'000, .stall = 10min, .stall_times = 1},
         when_part_has(20'000),
         1,
         20'000},
        {"in a pause", {.body = body, .cut_at = 30'000, .cut_times = 1}, when_part_has(30'000, 50ms), 1, 30'000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        // A minute's pause and stall limit, so that only a cancel can end the wait in time.
        f.timings.retry_base = 1min;
        f.timings.stall = 1min;
        f.server.serve_file("/files/c", row.script);
        auto it = f.item("c", body);
        fs::create_directories(it.target.parent_path());
        std::ofstream(part_of(it.target), std::ios::binary) << body.substr(0, 10'000);
        // This row stops before the run starts; the helper's second request then changes nothing.
        if (row.name == "at an attempt") f.cancel.request_stop();
        std::thread canceller([&] { row.cancel_when(f, it); });
        auto start = Clock::now();
        auto r = f.run({it});
        // Joined before any assertion, so a failed check cannot leave the thread running while f
        // is destroyed.
        canceller.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::cancelled);
        // Half the pause or the stall limit: reached only when the cancel was missed, whatever else
        // the machine is doing.
        EXPECT_LT(Clock::now() - start, 30s);
        EXPECT_EQ(f.server.count("GET", "/files/c"), row.requests);
        EXPECT_EQ(fs::file_size(part_of(it.target)), row.part_bytes);
        EXPECT_FALSE(fs::exists(it.target));
    }
}

TEST(Downloader, OnlyHttpAndHttps) {
    Fixture f;
    // A short pause, so any retries of the refused item end quickly.
    f.timings.retry_base = 1ms;
    auto secret = f.dir.write("secret.txt", "not for downloading");
    auto it = f.item("x", "not for downloading");
    // A file URL naming a real, readable file must still be refused, and no target may be made.
    it.url = "file://" + secret.string();
    auto r = f.run({it});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network);
    EXPECT_FALSE(fs::exists(it.target));
}

// A batch's TLS connections share one parsed trust store, kept for the next batch: it holds the
// client's own anchor and reaches no other client.
TEST(Downloader, OverHttpsOnlyAClientThatTrustsTheServerFetches) {
    Fixture f;
    test::TestCert cert(f.dir);
    test::FakeService secure(cert);
    std::vector<DownloadItem> items;
    for (int i = 0; i < 6; ++i) {
        std::string body = body_of(40'000 + i, static_cast<char>('a' + i));
        std::string name = "s" + std::to_string(i);
        secure.serve_file("/files/" + name, {.body = body});
        auto it = f.item(name, body);
        it.url = secure.base() + "/files/" + name;
        items.push_back(std::move(it));
    }
    // A client given the test certificate as an extra anchor fetches all six items in both
    // batches: 12 requests.
    f.client = f.client_with({.extra_ca_file = cert.cert()});
    ASSERT_TRUE(f.run(items, 3));
    for (auto& it : items) it.target = f.dir / "again" / it.target.filename();
    ASSERT_TRUE(f.run(items, 3));
    EXPECT_EQ(secure.requests().size(), 12u);

    // A client with default options lacks the anchor. The handshake fails before any request
    // reaches the server, so the count stays at 12 and no target is made.
    f.client = f.client_with({});
    for (auto& it : items) it.target = f.dir / "untrusted" / it.target.filename();
    auto r = f.run(items, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network);
    EXPECT_EQ(secure.requests().size(), 12u);
    EXPECT_FALSE(fs::exists(items[0].target));
}

}  // namespace
}  // namespace qelm::installer
