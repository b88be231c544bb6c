#pragma once
// A game's output on its way to the page: readers turn the game's pipes into redacted lines,
// one log batcher per game groups them into "game://log" events and keeps the newest in the
// game's LogBuffer. Every batch reaches the buffer before the page.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "records/launch/running.hpp"

namespace qelm {
class AppHandle;
}

namespace qelm::launch {

inline constexpr std::size_t max_batch = 400;
inline constexpr std::chrono::milliseconds batch_deadline{60};
// A line keeps at most this many bytes; the rest up to its line end is dropped.
inline constexpr std::size_t max_line_bytes = 1024 * 1024;

// The log channel: unbounded, many senders, one receiver. Closed for the receiver once every
// sender is gone and every line was taken.
class LogChannel;

class LogSender {
public:
    explicit LogSender(std::shared_ptr<LogChannel> c);
    LogSender(const LogSender& o);
    LogSender(LogSender&& o) noexcept = default;
    LogSender& operator=(const LogSender&) = delete;
    LogSender& operator=(LogSender&&) = delete;
    ~LogSender();
    // False when the receiver is gone (the lines are dropped).
    bool send(LogLine line);
    bool send_all(std::vector<LogLine>& lines);
    bool send_lines(LogLines lines);

private:
    std::shared_ptr<LogChannel> c_;
};

class LogReceiver {
public:
    explicit LogReceiver(std::shared_ptr<LogChannel> c) : c_(std::move(c)) {}
    LogReceiver(LogReceiver&&) noexcept = default;
    ~LogReceiver();
    enum class Got { line, deadline, closed };
    // The next line, waiting until `deadline` (none: without limit). When the deadline has
    // passed and lines are waiting too, either answer may come.
    Got next(LogLine& out, std::optional<std::chrono::steady_clock::time_point> deadline);
    // The same, taking up to `max` waiting lines at once onto the end of `out`.
    Got next_lines(std::vector<LogLine>& out, std::size_t max,
                   std::optional<std::chrono::steady_clock::time_point> deadline);
    Got next_lines(LogLines& out, std::size_t max, std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    // Waits as next_lines does, then hands the taken range of each waiting buffer to `take`.
    template <class Take>
    Got next_with(std::size_t max, std::optional<std::chrono::steady_clock::time_point> deadline, Take take);
    std::shared_ptr<LogChannel> c_;
};

struct LogChannelEnds {
    LogSender sender;
    LogReceiver receiver;
};
LogChannelEnds log_channel();

// Removes every trailing '\n' and '\r'.
std::string_view trim_line_end(std::string_view text);
// Every occurrence of a token of at least 8 bytes, left to right, becomes "<redacted>".
std::string redact_secret(std::string_view line, std::string_view token);

// Raw line bytes to the text the page sees: lossy UTF-8, line end trimmed, token redacted,
// and at most max_line_bytes kept. `cut` says the reader dropped bytes after these; a
// trailing piece of the token that the cut left is then removed too.
std::string finish_line(std::string_view raw, std::string_view token, bool cut);
// The same, appended to `out`.
void append_finished_line(std::string& out, std::string_view raw, std::string_view token, bool cut);

// Reads `pipe_fd` (owned) until its end, a read error or `stop`, sending one line per LF.
void read_output_lines(int pipe_fd, Stream stream, std::string token, LogSender sender, std::stop_token stop);
std::future<void> spawn_output_reader(int pipe_fd, Stream stream, std::string token, LogSender sender,
                                      std::stop_token stop);

// Groups lines into batches (1 to max_batch lines, a fixed deadline per batch), appends
// each to `buffer`, then emits "game://log". Ends when the channel is closed.
void batch_log_lines(AppHandle& app, const std::string& instance_id, const std::shared_ptr<LogBuffer>& buffer,
                     LogReceiver receiver);
std::future<void> spawn_log_batcher(std::shared_ptr<AppHandle> app, std::string instance_id,
                                    std::shared_ptr<LogBuffer> buffer, LogReceiver receiver);

// The "game://log" payload {instance_id, lines}, as a value and as the compact text that
// json::write makes of it.
json::Value log_payload(std::string_view instance_id, const std::vector<LogLine>& lines);
std::string log_payload_text(std::string_view instance_id, const std::vector<LogLine>& lines);
std::string log_batch_text(std::string_view instance_id, const LogLines& lines);

}  // namespace qelm::launch
