#include "platform/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/curl_ptr.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/trust_anchor.hpp"

namespace qelm::http {
namespace {

// Idle handles kept for reuse; each one keeps its own live connections.
constexpr std::size_t max_idle_handles = 16;
// Live connections a batch's multi handle keeps for its next transfers (and the next batch):
// as many as the most transfers a batch runs at once. libcurl's own default follows the
// number of transfers added at the moment, and closes connections whenever that dips.
constexpr long max_batch_connections = 32;
// Multi handles kept between batches, with their connections.
constexpr std::size_t max_idle_multis = 2;
// A batch's receive buffer: fewer, larger pieces for the caller to write.
constexpr long batch_buffer_bytes = 128 * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!is_token_char(c)) return false;
    return true;
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

std::string without(std::string text, std::string_view url) {
    if (url.empty()) return text;
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) text.erase(at, url.size());
    return text;
}

Error::Kind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return Error::Kind::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return Error::Kind::connect;
        case CURLE_BAD_CONTENT_ENCODING: return Error::Kind::decode;
        default: return Error::Kind::other;
    }
}

// The length a Content-Length header announces, when it reads as a number.
std::optional<std::uint64_t> announced_length(const Headers& headers) {
    auto value = find_header(headers, "content-length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

// An answer body gathered in memory without ever holding much more than itself: one string
// reserved at the announced length, or without one, blocks of growing size joined once at
// the end, each freed as soon as it is copied. A doubling string would hold its old copy and
// one twice that size at once, about one and a half times the cap.
class Gathered {
public:
    void expect(std::uint64_t length) { whole_.reserve(static_cast<std::size_t>(length)); }

    void add(std::string_view piece) {
        size_ += piece.size();
        if (blocks_.empty() && piece.size() <= whole_.capacity() - whole_.size()) {
            whole_.append(piece);
            return;
        }
        while (!piece.empty()) {
            if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
                const std::size_t next =
                    blocks_.empty() ? first_block : std::min(2 * blocks_.back().capacity(), last_block);
                blocks_.emplace_back().reserve(next);
            }
            std::string& block = blocks_.back();
            std::size_t n = std::min(piece.size(), block.capacity() - block.size());
            block.append(piece.substr(0, n));
            piece.remove_prefix(n);
        }
    }

    std::string take() {
        if (blocks_.empty()) return std::move(whole_);
        std::string out;
        out.reserve(size_);
        out.append(whole_);
        std::string().swap(whole_);
        for (std::string& block : blocks_) {
            out.append(block);
            std::string().swap(block);
        }
        blocks_.clear();
        return out;
    }

private:
    static constexpr std::size_t first_block = 16 << 10;
    static constexpr std::size_t last_block = 1 << 20;
    std::string whole_;
    std::vector<std::string> blocks_;
    std::size_t size_ = 0;
};

struct HeaderList {
    curl::List list;
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return false;  // the list stands as it was
        (void)list.release();  // `next` is the same list, or its first item when it was empty
        list.reset(next);
        return true;
    }
};

// One request on one easy handle, with everything libcurl points into while it runs.
struct Transfer {
    const Request* request;
    std::function<bool(const Head&)> on_head;
    std::function<Piece(std::string_view)> on_body;
    CURL* handle;
    Head head;
    bool head_delivered = false;
    bool stopped = false;
    bool scoped = false;  // the calling thread's `StopScope`s count too
    bool too_large = false;  // the answer passed the request's cap
    std::uint64_t received = 0;  // body bytes taken
    HeaderList headers;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    // `body_follows`: the body's first piece is here, so its announced length counts.
    bool deliver_head(bool body_follows) {
        head_delivered = true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<std::uint16_t>(status);
        if (!on_head(head)) {
            stopped = true;
            return false;
        }
        // An answer the caller takes but announced longer than its cap is refused before its
        // first byte is taken.
        if (body_follows)
            if (auto length = announced_length(head.headers); length && *length > request->max_body_bytes) {
                too_large = true;
                return false;
            }
        return true;
    }

    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            t->head.headers.clear();  // a new answer begins (after a redirect or a 1xx)
        } else if (auto colon = line.find(':');
                   colon != std::string_view::npos && colon > 0 && line.front() != ' ' && line.front() != '\t') {
            t->head.headers.emplace_back(text::ascii_lower(line.substr(0, colon)),
                                         std::string(trim_ows(line.substr(colon + 1))));
        }
        return size * n;
    }

    static size_t on_write(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        if (!t->head_delivered && !t->deliver_head(true)) return 0;
        if (size * n > t->request->max_body_bytes - t->received) {
            t->too_large = true;
            return 0;
        }
        switch (t->on_body(std::string_view(data, size * n))) {
            case Piece::taken: t->received += size * n; return size * n;
            case Piece::later: return CURL_WRITEFUNC_PAUSE;
            case Piece::stop: break;
        }
        t->stopped = true;
        return 0;
    }

    std::expected<Head, Error> result(CURLcode rc) {
        const auto refused = [this]() -> std::expected<Head, Error> {
            if (too_large) return std::unexpected(Error::too_large());
            return std::unexpected(Error{Error::Kind::cancelled, "cancelled"});
        };
        if (stopped || too_large) return refused();
        if (rc != CURLE_OK) {
            std::string message = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
            return std::unexpected(Error{kind_of(rc), without(std::move(message), request->url)});
        }
        if (!head_delivered && !deliver_head(false)) return refused();
        return std::move(head);
    }

    bool stop_requested() const { return request->stop.stop_requested() || (scoped && StopScope::stop_requested()); }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(user);
        if (t->stop_requested()) {
            t->stopped = true;
            return 1;
        }
        return 0;
    }
};

}  // namespace

Error Error::unreadable(std::string reading_error) {
    if (json::too_large(reading_error)) return too_large();
    return decode(std::move(reading_error));
}

struct Client::Impl {
    // Declared so that they end in this order: the kept multi handles, then the kept easy
    // handles, then the share they use (its locks and the certificates last of all).
    Options options;
    std::vector<tls::Certificate> extra_certs;
    // The roots every TLS connection of this client trusts: the bundle libcurl was built to
    // read, parsed once, when the first connection needs it, with the extra anchors. libcurl
    // would parse it again for every batch's handles (about 20 ms each time).
    std::filesystem::path bundle;  // empty when libcurl knows none: it then reads what it would
    std::once_flag roots_once;
    tls::Store roots;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    curl::Share share;
    std::mutex idle_lock;
    std::vector<curl::Easy> idle;
    std::vector<curl::Multi> idle_multis;  // guarded by idle_lock

    // A kept handle, or none.
    template <class Handle>
    Handle take_idle(std::vector<Handle>& pool) {
        std::lock_guard lock(idle_lock);
        if (pool.empty()) return nullptr;
        Handle h = std::move(pool.back());
        pool.pop_back();
        return h;
    }

    // Keeps the handle with its live connections, or cleans it up (outside the lock) when
    // the pool is full.
    template <class Handle>
    void keep_idle(std::vector<Handle>& pool, Handle h, std::size_t max) {
        std::unique_lock lock(idle_lock);
        if (pool.size() < max) pool.push_back(std::move(h));
        lock.unlock();
    }

    curl::Easy take_handle() {
        if (curl::Easy h = take_idle(idle)) {
            curl_easy_reset(h.get());  // keeps the handle's live connections
            return h;
        }
        return curl::Easy(curl_easy_init());
    }

    // A multi handle for a batch; one kept from an earlier batch brings its live connections.
    // Each transfer gets a connection of its own, HTTP/2 or not: streams multiplexed on one
    // socket share one TLS stream and its decryption, and a stream paused while its writer
    // catches up keeps arriving into memory as long as its siblings keep the socket read.
    curl::Multi take_multi() {
        if (curl::Multi m = take_idle(idle_multis)) return m;
        curl::Multi m(curl_multi_init());
        if (m) {
            curl_multi_setopt(m.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
            curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, max_batch_connections);
        }
        return m;
    }

    // Only one thread uses a multi handle at a time: it is taken whole and given back empty.
    void give_back_multi(curl::Multi m) { keep_idle(idle_multis, std::move(m), max_idle_multis); }
    void give_back(curl::Easy h) { keep_idle(idle, std::move(h), max_idle_handles); }

    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock_share(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    std::optional<Error> prepare(Transfer& t);

    static CURLcode add_extra_certs(CURL*, void* ssl_ctx, void* user) {
        tls::add_trust_anchors(static_cast<SSL_CTX*>(ssl_ctx), static_cast<Impl*>(user)->extra_certs);
        return CURLE_OK;
    }

    // No roots, no connection: an unreadable bundle fails closed.
    static CURLcode use_roots(CURL*, void* ssl_ctx, void* user) {
        auto* impl = static_cast<Impl*>(user);
        std::call_once(impl->roots_once, [impl] { impl->roots = tls::read_store(impl->bundle, impl->extra_certs); });
        if (!impl->roots) return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), impl->roots.get());
        return CURLE_OK;
    }
};

std::expected<std::shared_ptr<Client>, std::string> Client::create(Options options) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);

    if (impl->options.extra_ca_file) {
        auto anchors = tls::read_trust_anchors(*impl->options.extra_ca_file);
        if (!anchors) return std::unexpected(std::move(anchors.error()));
        impl->extra_certs = std::move(*anchors);
    }

    impl->share.reset(curl_share_init());
    CURLSH* share = impl->share.get();
    if (!share) return std::unexpected("curl_share_init failed");
    // Name lookups and TLS sessions are shared; connections stay with their handle, since
    // libcurl does not share live connections across threads.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
    curl_share_setopt(share, CURLSHOPT_USERDATA, impl.get());
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
        return std::unexpected("curl_share_setopt failed");

    curl::Easy probe(curl_easy_init());
    if (!probe) return std::unexpected("curl_easy_init failed");
    if (char* bundle = nullptr; curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle)
        impl->bundle = bundle;
    impl->idle.push_back(std::move(probe));
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const Options& Client::options() const { return impl_->options; }

namespace {

// The handle goes back to the pool with no pointer into a transfer's data.
void detach(CURL* h) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
}

}  // namespace

// Sets a fresh or reset easy handle up for one transfer of this client.
std::optional<Error> Client::Impl::prepare(Transfer& t) {
    Impl& impl = *this;
    const Request& request = *t.request;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name)) return Error{Error::Kind::other, "invalid HTTP header name"};
        if (!valid_header_value(value)) return Error{Error::Kind::other, "invalid HTTP header value"};
        if (text::ascii_lower(name) == "content-type") has_content_type = true;
        // "Name;" is curl's way of sending a header with an empty value.
        if (!t.headers.add(value.empty() ? name + ";" : name + ": " + value))
            return Error{Error::Kind::other, "out of memory"};
    }
    const bool sends_body = request.body || (request.method != "GET" && request.method != "HEAD");
    if (sends_body && !has_content_type) t.headers.add("Content-Type:");  // no form type by default
    t.headers.add("Expect:");  // no 100-continue round trip before large bodies

    CURL* h = t.handle;
    const Options& o = impl.options;
    const bool https_only = o.https_only || starts_with_ci(request.url, "https:");
    curl_easy_setopt(h, CURLOPT_SHARE, impl.share.get());
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf.data());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    // The roots come from the bundle file alone (it holds every certificate of the system's
    // folder), parsed once by the client.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    if (!impl.bundle.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Client::Impl::use_roots);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &impl);
    } else if (!impl.extra_certs.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Client::Impl::add_extra_certs);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &impl);
    }
    if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
    if (request.timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // A request may only shorten the client's stall limit, never go without one.
    std::chrono::seconds stall = o.stall_limit;
    if (request.stall_timeout.count() > 0) stall = std::min(stall, request.stall_timeout);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(stall.count(), 1)));

    if (sends_body) {
        // An empty body still goes out with its length, so servers need not wait for one.
        static const char empty[] = "";
        const std::string* body = request.body ? &*request.body : nullptr;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : empty);
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.list.get());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, request.stop.stop_possible() || t.scoped ? 0L : 1L);
    return std::nullopt;
}

std::expected<Head, Error> Client::stream(const Request& request, const std::function<bool(const Head&)>& on_head,
                                          const std::function<bool(std::string_view)>& on_body) const {
    // Nothing is sent for a caller that has stopped already.
    if (request.stop.stop_requested() || StopScope::stop_requested())
        return std::unexpected(Error{Error::Kind::cancelled, "cancelled"});
    curl::Easy easy = impl_->take_handle();
    if (!easy) return std::unexpected(Error{Error::Kind::other, "curl_easy_init failed"});
    CURL* h = easy.get();
    struct Return {
        Impl* impl;
        curl::Easy& h;
        ~Return() {
            detach(h.get());
            impl->give_back(std::move(h));
        }
    } give_back{impl_.get(), easy};

    Transfer t{&request, on_head, [&](std::string_view piece) { return on_body(piece) ? Piece::taken : Piece::stop; },
               h};
    t.scoped = StopScope::stop_possible();
    if (request.resume_from > 0)
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.resume_from));
    if (auto bad = impl_->prepare(t)) return std::unexpected(std::move(*bad));
    return t.result(curl_easy_perform(h));
}

std::expected<Response, Error> Client::send(const Request& request) const {
    Gathered body;
    auto head = stream(
        request,
        [&](const Head& h) {
            if (request.method != "HEAD")
                if (auto length = announced_length(h.headers)) body.expect(std::min(*length, request.max_body_bytes));
            return true;
        },
        [&](std::string_view piece) {
            body.add(piece);
            return true;
        });
    if (!head) return std::unexpected(std::move(head.error()));
    return Response{head->status, std::move(head->headers), body.take()};
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && text::ascii_lower(n) == text::ascii_lower(name)) return std::string_view(v);
    return std::nullopt;
}

namespace {

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

}  // namespace

std::string status_text(std::uint16_t status) {
    auto reason = reason_phrase(status);
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// ---- Batch -----------------------------------------------------------------------

struct Batch::Impl {
    Client::Impl& client;
    curl::Multi multi;
    struct Running {
        Request request;
        Transfer transfer;
        std::function<void(std::expected<Head, Error>)> on_done;
        curl::Easy easy;  // the handle `transfer` runs on
    };
    std::map<Id, std::unique_ptr<Running>> running;
    std::map<CURL*, Id> by_handle;
    std::vector<curl::Easy> spare;  // easy handles of ended transfers, for the next ones
    Id next = 1;

    curl::Easy take_easy() {
        if (spare.empty()) return curl::Easy(curl_easy_init());
        curl::Easy h = std::move(spare.back());
        spare.pop_back();
        curl_easy_reset(h.get());
        return h;
    }

    // Takes an easy handle off the multi handle (when it was on it) and keeps it for reuse.
    void release(curl::Easy h, bool added) {
        if (added) curl_multi_remove_handle(multi.get(), h.get());
        detach(h.get());
        spare.push_back(std::move(h));
    }

    // Moves what is there and ends the transfers that are done.
    void step() {
        int still = 0;
        curl_multi_perform(multi.get(), &still);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            auto it = by_handle.find(m->easy_handle);
            if (it != by_handle.end()) finish(it->second, m->data.result);
        }
    }

    void finish(Id id, CURLcode rc) {
        auto it = running.find(id);
        if (it == running.end()) return;
        std::unique_ptr<Running> r = std::move(it->second);
        running.erase(it);
        by_handle.erase(r->transfer.handle);
        auto result = r->transfer.result(rc);
        release(std::move(r->easy), true);
        if (r->on_done) r->on_done(std::move(result));
    }
};

Batch::Batch(const Client& client) : impl_(std::make_unique<Impl>(Impl{*client.impl_})) {
    impl_->multi = impl_->client.take_multi();
}

Batch::~Batch() {
    for (auto& [id, r] : impl_->running) impl_->release(std::move(r->easy), true);
    impl_->running.clear();
    impl_->spare.clear();
    // The connections outlive the batch, for the client's next one.
    if (impl_->multi) impl_->client.give_back_multi(std::move(impl_->multi));
}

std::expected<Batch::Id, Error> Batch::start(Request request, Handlers handlers) {
    if (!impl_->multi) return std::unexpected(Error{Error::Kind::other, "curl_multi_init failed"});
    curl::Easy easy = impl_->take_easy();
    if (!easy) return std::unexpected(Error{Error::Kind::other, "curl_easy_init failed"});
    CURL* h = easy.get();
    auto r = std::make_unique<Impl::Running>(
        Impl::Running{std::move(request),
                      Transfer{nullptr, std::move(handlers.on_head), std::move(handlers.on_body), h},
                      std::move(handlers.on_done), std::move(easy)});
    r->transfer.request = &r->request;
    r->request.stop = {};  // the driver stops transfers itself
    if (auto bad = impl_->client.prepare(r->transfer)) {
        impl_->release(std::move(r->easy), false);
        return std::unexpected(std::move(*bad));
    }
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, batch_buffer_bytes);
    if (curl_multi_add_handle(impl_->multi.get(), h) != CURLM_OK) {
        impl_->release(std::move(r->easy), false);
        return std::unexpected(Error{Error::Kind::other, "curl_multi_add_handle failed"});
    }
    Id id = impl_->next++;
    impl_->by_handle.emplace(h, id);
    impl_->running.emplace(id, std::move(r));
    return id;
}

void Batch::stop(Id id) {
    auto it = impl_->running.find(id);
    if (it == impl_->running.end()) return;
    impl_->by_handle.erase(it->second->transfer.handle);
    impl_->release(std::move(it->second->easy), true);
    impl_->running.erase(it);
}

void Batch::resume(Id id) {
    auto it = impl_->running.find(id);
    if (it == impl_->running.end()) return;
    // The held piece is handed on from here; a transfer that fails doing so ends now.
    if (CURLcode rc = curl_easy_pause(it->second->transfer.handle, CURLPAUSE_CONT); rc != CURLE_OK)
        impl_->finish(id, rc);
}

std::size_t Batch::running() const { return impl_->running.size(); }

void Batch::perform(std::chrono::milliseconds max_wait) {
    impl_->step();
    if (max_wait.count() <= 0) return;
    wait(max_wait);
    impl_->step();
}

void Batch::wait(std::chrono::milliseconds max_wait) {
    curl_multi_poll(impl_->multi.get(), nullptr, 0, static_cast<int>(max_wait.count()), nullptr);
}

void Batch::wake() { curl_multi_wakeup(impl_->multi.get()); }

}  // namespace qelm::http
