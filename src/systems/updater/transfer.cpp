/*
 * Runs the updater's two kinds of GET over a freshly made https-only HTTP client. `fetch` keeps a
 * body of at most 1 MiB in memory and returns any status with its text, leaving the caller to
 * judge it. `download` rejects statuses outside 200 to 299 as soon as the head arrives, then hands
 * each body piece to the caller's sink and reports progress against the Content-Length. Both turn
 * transfer failures into short messages through `status_text` and `failure_text`.
 */
#include "systems/updater/transfer.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/http.hpp"

namespace qelm::updater {
namespace {

// 1 MiB, the body cap for `fetch`.
constexpr std::size_t max_document = 1 << 20;

// Unlisted codes give an empty reason, so `status_text` falls back to the bare number, e.g. 418
// gives "418".
std::string_view reason_for(long status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// "404 Not Found", or the bare code when the reason is not a common one.
std::string status_text(long status) {
    std::string_view reason = reason_for(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// What a transfer that went wrong says; a stalled one says it timed out, as every download does.
std::string failure_text(const http::Error& e) {
    return e.kind == http::Error::Kind::timeout ? std::string("timed out") : e.message;
}

// Each transfer builds its own client from the options; https is forced here whatever the caller
// passes.
Checked<std::shared_ptr<http::Client>> client_for(const TransferOptions& opts) {
    http::Options o;
    o.user_agent = opts.user_agent;
    o.https_only = true;
    o.extra_ca_file = opts.ca_file;
    o.stall_limit = opts.stall_limit;
    auto client = http::Client::create(std::move(o));
    if (!client) return std::unexpected(client.error());
    return *client;
}

}  // namespace

Checked<Reply> fetch(const std::string& url, const TransferOptions& opts) {
    auto client = TRY(client_for(opts));
    Reply reply;
    http::Request request{.url = url};
    // The update document is small; anything huge is not one.
    request.max_body_bytes = max_document;
    // The head is accepted whatever its status, so a 204 or 404 reaches the caller as a reply
    // rather than an error.
    auto head = client->stream(
        request, [](const http::Head&) { return true; },
        [&](std::string_view piece) {
            reply.body.append(piece);
            return true;
        });
    // An oversized body gets its own message before the generic failure text.
    if (!head && head.error().kind == http::Error::Kind::too_large)
        return std::unexpected("the update document is too large");
    if (!head) return std::unexpected(failure_text(head.error()));
    reply.status = head->status;
    reply.status_text = status_text(head->status);
    return reply;
}

Checked<void> download(const std::string& url, const TransferOptions& opts, std::uint64_t max_bytes,
                       const std::function<bool(std::string_view piece)>& sink,
                       const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_piece) {
    auto client = TRY(client_for(opts));
    std::optional<std::uint16_t> refused;
    std::optional<std::uint64_t> total;
    bool sink_failed = false;
    http::Request request{.url = url};
    request.max_body_bytes = max_bytes;
    auto head = client->stream(
        request,
        [&](const http::Head& h) {
            // A status outside 200 to 299 is recorded and the stream is stopped before any piece
            // reaches the sink.
            if (h.status < 200 || h.status > 299) {
                refused = h.status;
                return false;
            }
            if (auto length = http::find_header(h.headers, "content-length")) {
                std::uint64_t n = 0;
                // Only a value made entirely of digits counts: "1234" gives 1234, while "12a" or
                // an empty header leaves the total unknown.
                auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
                if (ec == std::errc() && end == length->data() + length->size()) total = n;
            }
            return true;
        },
        [&](std::string_view piece) {
            // The sink's failure is recorded so the caller sees "cannot write" rather than the
            // stopped stream's error.
            if (!sink(piece)) {
                sink_failed = true;
                return false;
            }
            on_piece(piece.size(), total);
            return true;
        });
    // The stops this code chose itself are checked before the stream's own error, so the message
    // names the recorded cause.
    if (refused) return std::unexpected(fmt::format("Download request failed with status: {}", status_text(*refused)));
    if (sink_failed) return std::unexpected("cannot write the download");
    if (!head && head.error().kind == http::Error::Kind::too_large)
        return std::unexpected(fmt::format("the download is larger than {} bytes", max_bytes));
    if (!head) return std::unexpected(failure_text(head.error()));
    return {};
}

}  // namespace qelm::updater
