#pragma once
// An HTTP client over libcurl: TLS with the system's trust store (plus one optional extra
// anchor for tests), HTTP/2 where the server offers it, connections shared between all
// requests of one client, time limits, and bodies read whole or handed on piece by piece.
// Requests run synchronously on the calling thread; any number may run at once. Every answer
// body has a cap, so no answer from outside can take the memory or the disk; every request
// has the client's stall limit and the calling thread's stop (`StopScope`), so no host can
// hold a caller for good and no caller can leave them out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/stop_scope.hpp"

namespace qelm::http {

// Header pairs in the order they were sent or received. Received names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Error {
    enum class Kind : std::uint8_t {
        decode,  // the answer arrived but could not be decoded (also raised by callers)
        timeout,  // a time limit passed: the whole exchange, or a stalled body
        connect,  // name resolution, TCP connect or TLS handshake failed
        cancelled,  // the caller asked to stop
        too_large,  // the body was announced or ran longer than the request's cap
        other,
    };
    Kind kind = Kind::other;
    std::string message;  // the client's description; never holds the request URL

    // For callers whose body did not decode as what they expected.
    static Error decode(std::string message) { return {Kind::decode, std::move(message)}; }
    // A body past the request's cap.
    static Error too_large() { return {Kind::too_large, "answer too large"}; }
    // For callers whose JSON body did not read as what they expected (the JSON reader's
    // failure): a body too large to read is too large, as one past the cap is.
    static Error unreadable(std::string reading_error);
};

// The cap of every answer whose request names no other: a document larger than this is no
// document (the cap of the launcher's stored documents).
inline constexpr std::uint64_t default_max_body_bytes = 64ull << 20;

// The stall limit of a client whose options name no other.
inline constexpr std::chrono::seconds default_stall_limit{30};

struct Options {
    std::chrono::milliseconds connect_timeout{10'000};
    std::string user_agent;
    // Refuses plain-HTTP addresses (redirects included).
    bool https_only = true;
    // A PEM file trusted in addition to the system store (a test facility).
    std::optional<std::filesystem::path> extra_ca_file;
    // Every request of the client, batches included, fails as `timeout` once it has moved less
    // than a byte a second for this long (libcurl's low-speed limit: a trickle stalls too, and
    // so does an answer that never begins). Whole seconds, at least one.
    std::chrono::seconds stall_limit = default_stall_limit;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;  // sent in order; a "User-Agent" here replaces the client's default
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{0};  // the whole exchange, body included; 0 for none
    std::chrono::seconds stall_timeout{0};  // a shorter stall limit than the client's; 0 keeps the client's
    // Looked at, with the calling thread's `StopScope`s, before the request and at least once a
    // second while waiting; a stop ends it `cancelled`.
    std::stop_token stop;
    std::uint64_t resume_from = 0;  // asks for the body from this offset on (Range)
    // The most body bytes the answer may bring, for `send`, `stream` and batches alike: a
    // longer Content-Length fails before the first byte, a longer body as soon as it passes
    // the cap, both as `too_large`. Downloads set their known size here.
    std::uint64_t max_body_bytes = default_max_body_bytes;
};

struct Head {
    std::uint16_t status = 0;
    Headers headers;
};

// What a receiver did with a piece of a body.
enum class Piece : std::uint8_t {
    taken,
    later,  // not taken: the transfer pauses, and the same piece comes again once resumed
    stop,  // ends the transfer with `cancelled`
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
};

class Client {
public:
    // Fails with the library's description when the client cannot be set up.
    static std::expected<std::shared_ptr<Client>, std::string> create(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends a request and reads the whole answer, whatever its status.
    std::expected<Response, Error> send(const Request& request) const;

    // Sends a request and hands the answer on as it arrives: `on_head` once, before the
    // first piece of the body (or at the end when there is none), then `on_body` for each
    // piece. Either returning false stops the transfer with `cancelled`.
    std::expected<Head, Error> stream(const Request& request, const std::function<bool(const Head&)>& on_head,
                                      const std::function<bool(std::string_view)>& on_body) const;

    const Options& options() const;

private:
    friend class Batch;
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// While one lives, every request that this thread sends with `Client::send` or `stream` also
// ends `cancelled` once its stop is requested. A batch is driven by its own thread, whose
// driver stops its transfers itself.
using runtime::StopScope;

// Many transfers on one libcurl multi handle, which keeps their connections for reuse; the
// client keeps the handle with its connections for its next batch. One thread drives it: that
// thread starts and stops transfers and calls `perform` and `wait`, and every callback runs on
// it. Only `wake` may be called from other threads.
// The request's `timeout`, `stall_timeout` and headers and the client's stall limit apply as
// in `Client::stream`; `stop`, the thread's `StopScope` and `resume_from` are not used here
// (the driver stops transfers itself, and sends its own Range header when it wants one).
class Batch {
public:
    using Id = std::uint64_t;
    struct Handlers {
        // Once, before the first piece of the body (or at the end when there is none);
        // false stops the transfer with `cancelled`.
        std::function<bool(const Head&)> on_head;
        // Each piece of the body.
        std::function<Piece(std::string_view)> on_body;
        // Once, from `perform`, when the transfer has ended.
        std::function<void(std::expected<Head, Error>)> on_done;
    };

    explicit Batch(const Client& client);  // the client outlives the batch
    ~Batch();  // drops every transfer still running, without calling its on_done
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Fails only when the transfer cannot be set up (a bad header, no memory).
    std::expected<Id, Error> start(Request request, Handlers handlers);
    // Drops a transfer at once; its on_done is not called. Unknown ids are ignored.
    void stop(Id id);
    // Lets a transfer paused by `Piece::later` go on; others and unknown ids are ignored.
    void resume(Id id);
    std::size_t running() const;
    // Moves bytes and ends transfers; returns after at most `max_wait`, or sooner when
    // there was something to do or `wake` was called. With no wait it only moves what is there.
    void perform(std::chrono::milliseconds max_wait);
    // Waits at most `max_wait` for bytes to move or a `wake`, without moving them.
    void wait(std::chrono::milliseconds max_wait);
    // Makes a `perform` or `wait` that is waiting return (any thread).
    void wake();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The value of the first header named `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// "404 Not Found"; a code without a standard reason phrase shows "<unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace qelm::http
