/*
 * Runs a cpp-httplib server on a loopback port in its own thread and sends every request through
 * one handler, which logs it and then looks up a handler by method and query-free path. reply,
 * serve_file and flood all install their routes through route. serve_file answers are scripted by
 * request index and share the in-flight counters and the stopping and stalls-ended flags kept in
 * Impl. The destructor raises stopping before it stops the server, so stalled or endless answers
 * give up and the thread can be joined. SilentServer and closed_port use a raw socket made by
 * bind_loopback.
 */
#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <stdexcept>

namespace qelm::test {
namespace {

// Folds ASCII letters only, which is enough for header names.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Binds 127.0.0.1 on a port the system picks; answers the socket and its port.
std::pair<int, int> bind_loopback() {
    // SOCK_CLOEXEC keeps the socket out of any process a test starts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reads the chosen one back.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return {fd, ntohs(addr.sin_port)};
}

// The library's listen backlog (5) is compiled in and overflows when a test opens many
// connections at once, so the bound socket listens again with a deeper queue.
template <class Base>
class Server : public Base {
public:
    using Base::Base;
    // A second listen on the already listening socket only resizes its queue; it must follow
    // bind_to_any_port, which creates svr_sock_.
    void deepen_backlog() { ::listen(this->svr_sock_, 128); }
};

}  // namespace

// find answers npos when there is no '?', so the whole target is kept.
std::string LoggedRequest::path() const { return target.substr(0, target.find('?')); }

// Both names are lowered for each header, so "content-type" matches "Content-Type".
std::vector<std::string> LoggedRequest::header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) out.push_back(v);
    return out;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    auto all = header_values(name);
    if (all.empty()) return std::nullopt;
    // When a header repeats, the first value sent wins.
    return all.front();
}

struct FakeService::Impl {
    // Raised only by the destructor; it makes stalls, trickles and floods give up.
    std::atomic<bool> stopping{false};
    // Raised by end_stalls and never lowered again.
    std::atomic<bool> stalls_ended{false};

    // Sleeps `d` unless the server stops or the stalls end first; false then.
    bool idle(std::chrono::milliseconds d) const {
        auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            // Polled every 10 ms, so a stop or end_stalls takes effect within about that long.
            if (stopping || stalls_ended) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Counts serve_file answers only; reply and flood answers are not counted.
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> max_in_flight{0};
    std::unique_ptr<httplib::Server> server;
    // Kept as a closure because `server` holds the server through its httplib base type, which has
    // no deepen_backlog.
    std::function<void()> deepen_backlog;
    std::thread thread;
    mutable std::mutex m;
    // Shared, so a request takes its handler without copying what it holds (a body of 64 MiB).
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const Handler>> routes;
    std::vector<LoggedRequest> log;

    void handle(const httplib::Request& req, httplib::Response& res) {
        // Every request is logged before its handler runs, including those that will be answered
        // 404.
        LoggedRequest entry{req.method, req.target, {}, req.body, req.remote_port};
        for (const auto& [n, v] : req.headers) entry.headers.emplace_back(n, v);
        std::shared_ptr<const Handler> h;
        {
            std::lock_guard lock(m);
            auto it = routes.find({req.method, entry.path()});
            // The handler is taken as a shared pointer and run after the lock is released, so a
            // slow answer blocks neither other requests nor route changes; a route replaced
            // meanwhile still finishes with the old handler.
            if (it != routes.end()) h = it->second;
            log.push_back(std::move(entry));
        }
        if (!h) {
            res.status = 404;
            return;
        }
        (*h)(req, res);
    }
};

FakeService::FakeService() : FakeService(nullptr) {}

FakeService::FakeService(const TestCert& tls) : FakeService(&tls) {}

// A null `tls` serves plain HTTP; the pointer is read only inside this constructor.
FakeService::FakeService(const TestCert* tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        auto s = std::make_unique<Server<httplib::SSLServer>>(tls->cert().c_str(), tls->key().c_str());
        // The raw pointer is taken before ownership moves into impl_, and it stays valid while
        // impl_ holds the server.
        impl_->deepen_backlog = [p = s.get()] { p->deepen_backlog(); };
        impl_->server = std::move(s);
        scheme_ = "https";
    } else {
        auto s = std::make_unique<Server<httplib::Server>>();
        impl_->deepen_backlog = [p = s.get()] { p->deepen_backlog(); };
        impl_->server = std::move(s);
    }
    auto& svr = *impl_->server;
    // 32 worker threads serve requests.
    svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Idle keep-alive connections close after 2 s, and one connection may carry up to 1000
    // requests.
    svr.set_keep_alive_timeout(2);
    // A client that reads slowly (its writer behind on a busy disk, or a busy machine) is waited for
    // as a real host waits, not dropped after the library's five seconds.
    svr.set_write_timeout(std::chrono::minutes(1));
    svr.set_keep_alive_max_count(1000);
    svr.set_tcp_nodelay(true);
    // Every registered method goes through Impl::handle, so routing and logging live in one place.
    auto h = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    svr.Get(".*", h);
    svr.Post(".*", h);
    svr.Put(".*", h);
    svr.Patch(".*", h);
    svr.Delete(".*", h);
    svr.Options(".*", h);
    // bind_to_any_port answers the kernel-chosen port, or a negative value on failure.
    port_ = svr.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake service could not bind");
    impl_->deepen_backlog();
    // svr is captured by reference; it lives in impl_, which the destructor keeps until the thread
    // is joined.
    impl_->thread = std::thread([&svr] { svr.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so a quick teardown must wait for it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Checked each millisecond for up to 30 s; the constructor throws rather than return a service
    // that cannot be stopped.
    while (!svr.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the fake service did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeService::~FakeService() {
    // Set before stop() so that handlers waiting in idle or flooding return false, their worker
    // threads can finish, and join returns.
    impl_->stopping = true;
    impl_->server->stop();
    impl_->thread.join();
}

std::string FakeService::base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

void FakeService::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->m);
    // The key is the pair, so GET and POST on one path are separate routes.
    impl_->routes[{std::move(method), std::move(path)}] = std::make_shared<const Handler>(std::move(handler));
}

void FakeService::reply(std::string method, std::string path, int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) {
    // The body is sent from the one copy the route holds: copying a large one for each request
    // would hold its answer back, and the client's stall limit runs meanwhile.
    auto shared = std::make_shared<const std::string>(std::move(body));
    route(std::move(method), std::move(path),
          [status, body = std::move(shared), headers = std::move(headers)](const httplib::Request&,
                                                                           httplib::Response& res) {
              // A plain 200 is left to the library, which turns it into 206 for a Range request.
              if (status != 200) res.status = status;
              std::string type = "application/json";
              for (const auto& [n, v] : headers) {
                  // Content-Type is matched without letter case and only sets the provider's type;
                  // an empty body sets no content, so `type` goes unused then.
                  if (lower(n) == "content-type") type = v;
                  else res.headers.emplace(n, v);
              }
              // A provider of a known length also answers Range requests with 206.
              if (!body->empty())
                  res.set_content_provider(body->size(), type,
                                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                               // The library asks for the slice it needs of the
                                               // known length, so the body is never copied.
                                               return sink.write(body->data() + offset, length);
                                           });
          });
}

void FakeService::serve_file(std::string path, FileScript script) {
    // Shared by every request to this route, and not reset by clear_log.
    auto served = std::make_shared<std::atomic<int>>(0);
    Impl* impl = impl_.get();
    // Each answer reads from these, never a copy of its own (see `reply`).
    auto right_bytes = std::make_shared<const std::string>(std::move(script.body));
    auto wrong_bytes = std::make_shared<const std::string>(std::move(script.wrong_body));
    route("GET", std::move(path),
          [impl, script = std::move(script), right_bytes, wrong_bytes, served](const httplib::Request& req,
                                                                               httplib::Response& res) {
              // n is the 0-based index of this request, and wrong_times, cut_times and stall_times
              // are compared against it: with cut_times 2, requests 0 and 1 are cut and request 2
              // is served whole.
              const int n = (*served)++;
              // Counted from the start of the answer until before its last bytes leave, so a client
              // never sees more in flight than it started.
              auto counted_out = std::make_shared<std::atomic<bool>>(false);
              auto leave = [impl, counted_out] {
                  // exchange makes leave count down only once, whichever of the early returns, the
                  // end of the body or the releaser calls it first.
                  if (!counted_out->exchange(true)) --impl->in_flight;
              };
              auto now = ++impl->in_flight;
              // A lock-free maximum: the loop retries while another thread has changed
              // max_in_flight and it is still below `now`; compare_exchange_weak refreshes `seen`
              // on each failure.
              for (auto seen = impl->max_in_flight.load();
                   now > seen && !impl->max_in_flight.compare_exchange_weak(seen, now);) {}
              // The delay is spent while counted in flight, before any status or range is chosen.
              if (script.delay.count() > 0) std::this_thread::sleep_for(script.delay);
              if (script.status != 0) {
                  res.status = script.status;
                  leave();
                  return;
              }
              // wrong_times -1 serves wrong_body to every request, and 0 serves it to none.
              const bool wrong = script.wrong_times < 0 || n < script.wrong_times;
              std::shared_ptr<const std::string> body = wrong ? wrong_bytes : right_bytes;
              std::size_t from = 0;
              auto range = req.get_header_value("Range");
              if (script.honour_range && range.starts_with("bytes=") && range.ends_with("-")) {
                  // Only open-ended ranges are parsed: "bytes=300-" keeps what lies between the
                  // 6-character prefix and the final dash, 300.
                  from = std::stoull(range.substr(6, range.size() - 7));
                  // A start equal to the size is still answered 206 with nothing left to send;
                  // only a start beyond the size gets 416.
                  if (from > body->size()) {
                      res.status = 416;
                      leave();
                      return;
                  }
                  res.status = 206;
                  res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(body->size() - 1) + "/" +
                                                      std::to_string(body->size()));
              } else {
                  res.status = 200;
              }
              // npos turns the cut or stall off for requests past their counts, since no position
              // reaches it.
              const std::size_t cut = n < script.cut_times ? script.cut_at : std::string::npos;
              const std::size_t stall_at = n < script.stall_times ? script.stall_at : std::string::npos;
              // pos starts at the range start, so cut_at and stall_at are file offsets: a resume
              // from 4000 with cut_at 5000 sends 1000 bytes.
              auto pos = std::make_shared<std::size_t>(from);
              auto stalled = std::make_shared<bool>(false);
              res.set_chunked_content_provider(
                  "application/octet-stream",
                  [impl, body, pos, cut, stall_at, stalled, leave, stall = script.stall,
                   trickle = script.trickle](std::size_t, httplib::DataSink& sink) {
                      // Returning false makes the library drop the connection, so the client gets
                      // a short body.
                      if (*pos >= cut) {
                          leave();
                          return false;  // the connection closes mid-body
                      }
                      std::size_t most = 16384;
                      if (*pos >= stall_at && trickle.count() > 0) {
                          // With a trickle, each call waits `trickle` and sends one byte; a stop
                          // or end_stalls cuts the wait short and closes.
                          if (!impl->idle(trickle)) {
                              leave();
                              return false;
                          }
                          *stalled = true;
                          most = 1;
                      } else if (*pos >= stall_at && !*stalled) {
                          *stalled = true;
                          // A plain stall waits once; when woken by stopping alone it carries on
                          // sending, and only end_stalls closes it.
                          if (!impl->idle(stall) && impl->stalls_ended) {
                              leave();
                              return false;
                          }
                      }
                      // Before the stall, a chunk ends exactly at stall_at: with stall_at 10000
                      // and a start at 0, bytes 0 to 10000 go out and the next call stalls. After
                      // it, chunks may run to the body's end, still capped by `most` and `cut`.
                      std::size_t end = std::min({body->size(), *pos + most, cut, *stalled ? body->size() : stall_at});
                      if (end > *pos) {
                          // A failed write means the client went away; the releaser below then
                          // counts this answer out.
                          if (!sink.write(body->data() + *pos, end - *pos)) return false;
                          *pos = end;
                      }
                      if (*pos >= body->size()) {
                          // Counted out before done(), so a client that has the whole body never
                          // sees the answer still in flight.
                          leave();
                          sink.done();
                      }
                      return true;
                  },
                  [leave](bool) { leave(); });
          });
}

void FakeService::flood(std::string method, std::string path, std::optional<std::uint64_t> announced,
                        std::uint64_t bound) {
    std::string what = method + " " + path;
    route(std::move(method), std::move(path),
          [impl = impl_.get(), announced, bound, what](const httplib::Request&, httplib::Response& res) {
              // One 64 KiB block of spaces, shared by all flood routes; every write sends all of
              // it.
              static const std::string spaces(64 * 1024, ' ');
              auto sent = std::make_shared<std::uint64_t>(0);
              auto provide = [impl, bound, what, sent](std::size_t, httplib::DataSink& sink) {
                  // Checked on each write so an endless body does not hold up the destructor's
                  // stop.
                  if (impl->stopping) return false;
                  // With the default bound of 256 MiB (256 << 20), this trips after 4096 blocks of
                  // 65536 bytes.
                  if (*sent >= bound) {
                      ADD_FAILURE() << "the client read " << *sent << " bytes of the endless body of " << what
                                    << " without refusing it";
                      return false;
                  }
                  *sent += spaces.size();
                  return sink.write(spaces.data(), spaces.size());
              };
              // With a length, the offset asked for is ignored, since every slice is spaces
              // anyway.
              if (announced)
                  res.set_content_provider(static_cast<std::size_t>(*announced), "application/json",
                                           [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                               return provide(offset, sink);
                                           });
              else res.set_chunked_content_provider("application/json", provide);
          });
}

// Affects every serve_file answer, current and future, for the rest of the service's life.
void FakeService::end_stalls() { impl_->stalls_ended = true; }

std::size_t FakeService::in_flight() const { return impl_->in_flight.load(); }
std::size_t FakeService::max_in_flight() const { return impl_->max_in_flight.load(); }

std::vector<std::optional<std::string>> FakeService::ranges(std::string_view path) const {
    std::vector<std::optional<std::string>> out;
    // Filters a copy of the log, so the lock is not held while paths are compared.
    for (const auto& r : requests())
        if (r.path() == path) out.push_back(r.header("Range"));
    return out;
}

std::vector<LoggedRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->m);
    // Returns a copy, so a caller can go on reading while new requests are logged.
    return impl_->log;
}

std::size_t FakeService::count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->m);
    std::size_t n = 0;
    // The method and the query-free path are compared exactly, letter case included.
    for (const auto& r : impl_->log)
        if (r.method == method && r.path() == path) ++n;
    return n;
}

void FakeService::clear_log() {
    std::lock_guard lock(impl_->m);
    // Only the log is cleared; routes and each file route's request count remain.
    impl_->log.clear();
}

SilentServer::SilentServer() {
    auto [fd, port] = bind_loopback();
    fd_ = fd;
    port_ = port;
    ::listen(fd_, 128);
}

SilentServer::~SilentServer() { ::close(fd_); }

std::string SilentServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Bound and released at once, so the port was free a moment ago and nothing here listens on it.
int closed_port() {
    auto [fd, port] = bind_loopback();
    ::close(fd);
    return port;
}

}  // namespace qelm::test
