/*
 * HTTPS transfers for the updater over libcurl. fetch reads a small reply whole into memory, and
 * download streams a body to a caller's sink while reporting each piece. Both build a Call, whose
 * prepare restricts curl to https and points its header and body callbacks at that Call.
 * curl_easy_perform then drives those callbacks, and the outcome is read back from the transfer's
 * status, the parsed reason and the sink_failed flag.
 */
#include "updater/transfer.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace qelm::updater {
namespace {

// The fallback text used when the status line carries none, such as "HTTP/2 200".
std::string_view reason_for(long status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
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

struct Call {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{curl_easy_init(), curl_easy_cleanup};
    char error[CURL_ERROR_SIZE] = {};
    std::string reason;  // from the last status line
    std::function<bool(std::string_view)> on_body;
    bool sink_failed = false;

    // Runs once per header line. The reason is overwritten at every status line, so after
    // redirects it belongs to the last response. Returning anything but size * n would make curl
    // abort.
    static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* self) {
        std::string_view line(data, size * n);
        auto* c = static_cast<Call*>(self);
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 404 Not Found": the text after the code.
            auto sp = line.find(' ');
            // For "HTTP/1.1 404 Not Found\r\n", sp = 8 and sp2 = 12, so the reason is "Not Found".
            // For "HTTP/2 200\r\n" there is no second space, so the reason stays empty.
            auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
            std::string_view r = sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);
            while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
            c->reason = std::string(r);
        }
        return size * n;
    }
    static std::size_t body_cb(char* data, std::size_t size, std::size_t n, void* self) {
        auto* c = static_cast<Call*>(self);
        // Returning 0 makes curl stop with a write error. sink_failed records that the stop came
        // from the sink, so callers can tell it apart from a network failure.
        if (!c->on_body(std::string_view(data, size * n))) {
            c->sink_failed = true;
            return 0;
        }
        return size * n;
    }

    // `this` is handed to curl for both callbacks, so the Call must not move while the transfer
    // runs.
    Checked<void> prepare(const std::string& url, const TransferOptions& opts) {
        CURL* h = curl.get();
        if (!h) return std::unexpected("cannot start an HTTP transfer");
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are followed only to https, and at most five times.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        // Keeps curl from using signals for its timeouts, which matters in a threaded process.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
        // A transfer that moves nothing for 30 s is dead.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Call::header_cb);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Call::body_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        if (opts.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file->c_str());
        return {};
    }

    // Prefers curl's detailed error buffer over the generic text for the code.
    std::string failure(CURLcode rc) const {
        return error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    }

    long status() const {
        // Stays 0 when no response arrived.
        long s = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &s);
        return s;
    }

    // Status 404 with no reason gives "404 Not Found" from the table. An unlisted code such as 418
    // with no reason gives just "418".
    std::string status_text() const {
        long s = status();
        std::string_view r = reason.empty() ? reason_for(s) : std::string_view(reason);
        return r.empty() ? std::to_string(s) : fmt::format("{} {}", s, r);
    }
};

}  // namespace

// A non-2xx status is not a failure here; the caller reads reply.status.
Checked<Reply> fetch(const std::string& url, const TransferOptions& opts) {
    Call c;
    Reply reply;
    c.on_body = [&](std::string_view piece) {
        // The update document is small; anything huge is not one.
        if (reply.body.size() + piece.size() > (1u << 20)) return false;
        reply.body.append(piece);
        return true;
    };
    TRY(c.prepare(url, opts));
    CURLcode rc = curl_easy_perform(c.curl.get());
    // Checked before rc, because a stop caused by the size cap also shows up as a curl write
    // error.
    if (c.sink_failed) return std::unexpected("the update document is too large");
    if (rc != CURLE_OK) return std::unexpected(c.failure(rc));
    reply.status = c.status();
    reply.status_text = c.status_text();
    return reply;
}

// on_piece receives the size of each piece, not a running total, and a length of -1 (unknown)
// becomes none.
Checked<void> download(const std::string& url, const TransferOptions& opts,
                       const std::function<bool(std::string_view piece)>& sink,
                       const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_piece) {
    Call c;
    bool refused = false;
    c.on_body = [&](std::string_view piece) {
        // Headers are complete by the time body data arrives, so an error response is refused
        // before any of it reaches the sink.
        long status = c.status();
        if (status < 200 || status > 299) {
            refused = true;
            return false;
        }
        if (!sink(piece)) return false;
        curl_off_t length = -1;
        curl_easy_getinfo(c.curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        on_piece(piece.size(), length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                           : std::nullopt);
        return true;
    };
    TRY(c.prepare(url, opts));
    CURLcode rc = curl_easy_perform(c.curl.get());
    long status = c.status();
    // The check with rc OK catches an error response with an empty body, where body_cb never ran.
    // The status message takes precedence over the sink and curl errors.
    if (refused || (rc == CURLE_OK && (status < 200 || status > 299)))
        return std::unexpected(fmt::format("Download request failed with status: {}", c.status_text()));
    if (c.sink_failed) return std::unexpected("cannot write the download");
    if (rc != CURLE_OK) return std::unexpected(c.failure(rc));
    return {};
}

}  // namespace qelm::updater
