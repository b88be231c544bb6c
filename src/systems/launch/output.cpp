#include "systems/launch/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>

#include "core/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace qelm::launch {

class LogChannel {
public:
    std::mutex mutex;  // guards everything below
    std::condition_variable ready;
    std::deque<LogLines> chunks;
    // Empty chunks are never queued, so while chunks is not empty, taken stays below the front
    // chunk's size.
    std::size_t taken = 0;  // lines of chunks.front() already taken
    // Live LogSender objects; at zero, the receiver gets closed once the queue is drained.
    std::size_t senders = 0;
    bool receiver_gone = false;
};

LogSender::LogSender(std::shared_ptr<LogChannel> c) : c_(std::move(c)) {
    std::lock_guard lock(c_->mutex);
    ++c_->senders;
}

// Delegating makes each copy count as a sender of its own.
LogSender::LogSender(const LogSender& o) : LogSender(o.c_) {}

LogSender::~LogSender() {
    // A moved-from sender has no channel and was never counted again, so it must not decrement.
    if (!c_) return;
    {
        std::lock_guard lock(c_->mutex);
        --c_->senders;
    }
    // Waking after the count drops lets a waiting receiver see that the last sender is gone.
    c_->ready.notify_all();
}

bool LogSender::send(LogLine line) {
    LogLines one;
    one.push(line.stream, line.text);
    return send_lines(std::move(one));
}

bool LogSender::send_all(std::vector<LogLine>& lines) {
    LogLines all;
    for (const auto& l : lines) all.push(l.stream, l.text);
    return send_lines(std::move(all));
}

bool LogSender::send_lines(LogLines lines) {
    {
        std::lock_guard lock(c_->mutex);
        // The receiver check comes before the empty check, so even an empty send reports a
        // departed receiver.
        if (c_->receiver_gone) return false;
        if (lines.empty()) return true;
        c_->chunks.push_back(std::move(lines));
    }
    c_->ready.notify_one();
    return true;
}

LogReceiver::~LogReceiver() {
    if (!c_) return;
    std::lock_guard lock(c_->mutex);
    c_->receiver_gone = true;
    // Queued chunks are freed at once, since nothing will take them.
    c_->chunks.clear();
}

LogReceiver::Got LogReceiver::next(LogLine& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::vector<LogLine> one;
    Got got = next_lines(one, 1, deadline);
    if (got == Got::line) out = std::move(one.front());
    return got;
}

// Waits for a chunk, for the last sender to leave or for the deadline, then takes lines across
// chunks. Example: chunks of 3 and 5 lines, taken 1 and max 4 take 2 lines from the first chunk
// (popped, taken reset to 0), then 2 from the second, leaving taken at 2. Fewer than max still
// answers line.
template <class Take>
LogReceiver::Got LogReceiver::next_with(std::size_t max, std::optional<std::chrono::steady_clock::time_point> deadline,
                                        Take take) {
    std::unique_lock lock(c_->mutex);
    auto& chunks = c_->chunks;
    // The predicate also guards against spurious wake-ups.
    auto has_news = [&] { return !chunks.empty() || c_->senders == 0; };
    if (deadline) c_->ready.wait_until(lock, *deadline, has_news);
    else c_->ready.wait(lock, has_news);
    if (!chunks.empty()) {
        // A line that waits past the deadline is taken or left for the next batch at
        // random, as a fair choice between the two.
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            // Seeded once per thread; the low bit of each draw decides.
            thread_local std::minstd_rand coin{std::random_device{}()};
            if (coin() & 1) return Got::deadline;
        }
        while (max > 0 && !chunks.empty()) {
            auto& front = chunks.front();
            std::size_t n = std::min(max, front.size() - c_->taken);
            take(front, c_->taken, c_->taken + n);
            max -= n;
            c_->taken += n;
            if (c_->taken == front.size()) {
                chunks.pop_front();
                c_->taken = 0;
            }
        }
        return Got::line;
    }
    // No lines: closed only once every sender is gone, otherwise the deadline ran out.
    return c_->senders == 0 ? Got::closed : Got::deadline;
}

LogReceiver::Got LogReceiver::next_lines(std::vector<LogLine>& out, std::size_t max,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    return next_with(max, deadline, [&](const LogLines& from, std::size_t i, std::size_t end) {
        for (; i < end; ++i) out.push_back({from.stream(i), std::string(from.text(i))});
    });
}

LogReceiver::Got LogReceiver::next_lines(LogLines& out, std::size_t max,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    return next_with(max, deadline, [&](const LogLines& from, std::size_t i, std::size_t end) {
        for (; i < end; ++i) out.push(from.stream(i), from.text(i));
    });
}

LogChannelEnds log_channel() {
    auto c = std::make_shared<LogChannel>();
    return {LogSender(c), LogReceiver(c)};
}

std::string_view trim_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string redact_secret(std::string_view line, std::string_view token) {
    if (token.size() < 8) return std::string(line);
    std::size_t at = line.find(token);
    if (at == std::string_view::npos) return std::string(line);
    std::string out;
    out.reserve(line.size());
    std::size_t from = 0;
    // Each search starts after the previous match, so matches never overlap: with token
    // "aaaaaaaa", nine a's become "<redacted>a".
    for (; at != std::string_view::npos; at = line.find(token, from)) {
        out.append(line, from, at - from);
        out += "<redacted>";
        from = at + token.size();
    }
    out.append(line, from);
    return out;
}

void append_finished_line(std::string& out, std::string_view raw, std::string_view token, bool cut) {
    // The common line, valid and without the token, is copied as it is.
    std::string_view trimmed = trim_line_end(raw);
    // When these hold, finish_line would only trim, so both paths give the same text.
    if (!cut && trimmed.size() <= max_line_bytes && text::is_valid_utf8(raw) &&
        (token.size() < 8 || trimmed.find(token) == std::string_view::npos)) {
        out += trimmed;
        return;
    }
    out += finish_line(raw, token, cut);
}

std::string finish_line(std::string_view raw, std::string_view token, bool cut) {
    if (cut && token.size() >= 8) {
        // The cut may have split the token: its leading piece must not survive either.
        for (std::size_t k = std::min(token.size() - 1, raw.size()); k > 0; --k) {
            if (raw.ends_with(token.substr(0, k))) {
                raw.remove_suffix(k);
                break;
            }
        }
    }
    std::string out = text::is_valid_utf8(raw) ? std::string(trim_line_end(raw)) : text::decode_lossy(raw);
    // The lossy path was not trimmed yet; on the valid path this changes nothing.
    out.resize(trim_line_end(out).size());
    // Redaction runs on the decoded text, so the token is matched in what the page will see.
    if (token.size() >= 8 && out.find(token) != std::string::npos) out = redact_secret(out, token);
    if (out.size() > max_line_bytes) {
        std::size_t n = max_line_bytes;
        while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
        out.resize(n);
    }
    return out;
}

void read_output_lines(int pipe_fd, Stream stream, std::string token, LogSender sender, std::stop_token stop) {
    // The Fd owns the descriptor, so the pipe is closed when the function returns.
    process::Fd pipe(pipe_fd);
    process::WakeFd wake(stop);
    // Once the receiver is gone the pipe is still read, so the game is not left blocked on a full
    // pipe, but no line is kept.
    bool open = true;
    std::string line;
    bool cut = false;
    LogLines ready;
    // Large reads: a chatty game costs fewer calls and wake-ups.
    constexpr std::size_t read_size = 64 * 1024;
    static_assert(read_size <= max_line_bytes, "a line read whole is never over the cap");
    std::vector<char> storage(read_size);
    char* const buf = storage.data();

    auto take_line = [&] {
        if (open) {
            append_finished_line(ready.open_text(), line, token, cut);
            ready.end_line(stream);
        }
        line.clear();
        cut = false;
    };
    auto append = [&](const char* p, std::size_t n) {
        // Example: with 10 bytes of room left, a read of 64 bytes keeps 10 and marks the line as
        // cut.
        std::size_t room = max_line_bytes > line.size() ? max_line_bytes - line.size() : 0;
        if (n > room) cut = true;
        if (open) line.append(p, std::min(n, room));
    };

    for (;;) {
        // A pipe that never ends (a process left behind keeps writing) must not outlast a stop.
        if (stop.stop_requested() || !process::wait_readable(pipe.get(), wake.get(), std::nullopt)) break;
        ssize_t n = ::read(pipe.get(), buf, storage.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // the unfinished line is dropped
        if (n == 0) {
            // At end of input a last line without LF is still sent.
            if (!line.empty() || cut) take_line();
            break;
        }
        const char* p = buf;
        const char* end = buf + n;
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!lf) {
                append(p, static_cast<std::size_t>(end - p));
                break;
            }
            std::string_view whole(p, static_cast<std::size_t>(lf + 1 - p));
            // No partial line is pending, so this line is finished straight from the read buffer.
            if (line.empty() && !cut) {
                // The whole line is in the buffer (and shorter than the cap): no copy on the way.
                if (open) {
                    append_finished_line(ready.open_text(), whole, token, false);
                    ready.end_line(stream);
                }
            } else {
                // Otherwise the pending start is joined with this piece, including its LF.
                append(whole.data(), whole.size());
                take_line();
            }
            p = lf + 1;
        }
        if (!ready.empty()) {
            // One send per read; a refused send closes the reader to further lines.
            if (!sender.send_lines(std::move(ready))) open = false;
            // The moved-from LogLines is replaced by a fresh empty one before reuse.
            ready = LogLines();
        }
    }
    // Only the final line taken at end of input can still be waiting here.
    if (!ready.empty()) sender.send_lines(std::move(ready));
}

std::future<void> spawn_output_reader(int pipe_fd, Stream stream, std::string token, LogSender sender,
                                      std::stop_token stop) {
    return runtime::spawn_joinable(
        [pipe_fd, stream, token = std::move(token), sender = std::move(sender), stop = std::move(stop)]() mutable {
            read_output_lines(pipe_fd, stream, std::move(token), std::move(sender), std::move(stop));
        });
}

json::Value log_payload(std::string_view instance_id, const std::vector<LogLine>& lines) {
    json::Value v = json::Value::object();
    v["instance_id"] = std::string(instance_id);
    v["lines"] = write_log_lines_json(lines);
    return v;
}

namespace {

// `line(i)` answers the stream and text of line i.
template <class Line>
std::string payload_text(std::string_view instance_id, std::size_t count, std::size_t text_bytes, Line line) {
    std::string out;
    // A size guess for the fixed text, the id, the line text and about 32 bytes of framing per
    // line; escaping may still grow the string.
    out.reserve(40 + instance_id.size() + text_bytes + 32 * count);
    out += R"({"instance_id":)";
    json::append_quoted(out, instance_id);
    out += R"(,"lines":[)";
    for (std::size_t i = 0; i < count; ++i) {
        auto [stream, text] = line(i);
        // A comma goes before every line but the first.
        if (i) out += ',';
        out += R"({"stream":")";
        out += stream_name(stream);
        out += R"(","text":)";
        json::append_quoted(out, text);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace

std::string log_payload_text(std::string_view instance_id, const std::vector<LogLine>& lines) {
    std::size_t bytes = 0;
    // The total text size only feeds the reservation in payload_text.
    for (const auto& l : lines) bytes += l.text.size();
    return payload_text(instance_id, lines.size(), bytes, [&](std::size_t i) {
        return std::pair<Stream, std::string_view>(lines[i].stream, lines[i].text);
    });
}

std::string log_batch_text(std::string_view instance_id, const LogLines& lines) {
    return payload_text(instance_id, lines.size(), lines.text_bytes(), [&](std::size_t i) {
        return std::pair<Stream, std::string_view>(lines.stream(i), lines.text(i));
    });
}

void batch_log_lines(AppHandle& app, const std::string& instance_id, const std::shared_ptr<LogBuffer>& buffer,
                     LogReceiver receiver) {
    for (;;) {
        LogLines batch;
        // The first wait has no deadline, so an idle game costs no wake-ups; closed here means
        // nothing was taken.
        if (receiver.next_lines(batch, max_batch, std::nullopt) == LogReceiver::Got::closed) return;
        // The batch deadline starts only once its first lines have arrived.
        auto deadline = std::chrono::steady_clock::now() + batch_deadline;
        bool closed = false;
        while (batch.size() < max_batch) {
            auto got = receiver.next_lines(batch, max_batch - batch.size(), deadline);
            if (got != LogReceiver::Got::line) {
                // On closed, the lines gathered so far are still delivered before returning.
                closed = got == LogReceiver::Got::closed;
                break;
            }
        }
        // The buffer has the batch before the page does.
        std::string payload = log_batch_text(instance_id, batch);
        buffer->append(batch);
        app.emit_text("game://log", std::move(payload));
        if (closed) return;
    }
}

std::future<void> spawn_log_batcher(std::shared_ptr<AppHandle> app, std::string instance_id,
                                    std::shared_ptr<LogBuffer> buffer, LogReceiver receiver) {
    // The move-only receiver sits behind a shared_ptr, so the lambda captures only copyable
    // values.
    auto rx = std::make_shared<LogReceiver>(std::move(receiver));
    return runtime::spawn_joinable([app = std::move(app), id = std::move(instance_id), buffer = std::move(buffer), rx] {
        batch_log_lines(*app, id, buffer, std::move(*rx));
    });
}

}  // namespace qelm::launch
