#pragma once
// The running-games table: every started game, real or mock, from its start until its end
// has been reported. Lock order: the table's mutex may be held while a LogBuffer's is taken,
// never the reverse.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json_fwd.hpp"

namespace qelm::launch {

enum class Stream : std::uint8_t { out, err, launcher };
std::string_view stream_name(Stream s);

// Where a game is, as "game://state" names it by `game_state_name`.
enum class GameState : std::uint8_t { running, exited, crashed, killed };
std::string_view game_state_name(GameState s);

struct LogLine {
    Stream stream;
    std::string text;

    // {"stream", "text"} in that order.
    static const json::Writer<LogLine> codec;
    bool operator==(const LogLine&) const = default;
};

// The JSON form of a list of lines, oldest first.
json::Value write_log_lines_json(const std::vector<LogLine>& lines);

// Many lines in one buffer, so that handing them between threads costs no allocation per line.
class LogLines {
public:
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    Stream stream(std::size_t i) const { return ends_[i].stream; }
    std::string_view text(std::size_t i) const {
        std::size_t from = i ? ends_[i - 1].end : 0;
        return std::string_view(text_).substr(from, ends_[i].end - from);
    }
    void push(Stream stream, std::string_view text) {
        text_ += text;
        ends_.push_back({stream, text_.size()});
    }
    // Appends the text of a new line piece by piece; end_line() closes it.
    std::string& open_text() { return text_; }
    void end_line(Stream stream) { ends_.push_back({stream, text_.size()}); }
    void reserve(std::size_t bytes, std::size_t lines) {
        text_.reserve(bytes);
        ends_.reserve(lines);
    }
    std::size_t text_bytes() const { return text_.size(); }
    void clear() {
        text_.clear();
        ends_.clear();
    }

private:
    struct End {
        Stream stream;
        std::size_t end;
    };
    std::string text_;
    std::vector<End> ends_;
};

// The newest lines of one game, at most `capacity`; filled only by its log batcher.
class LogBuffer {
public:
    static constexpr std::size_t capacity = 5000;
    LogBuffer();
    void append(std::vector<LogLine> batch);
    void append(const LogLines& batch);
    std::vector<LogLine> copy() const;

private:
    mutable std::mutex mutex_;  // guards `lines_`
    std::deque<LogLine> lines_;
};

struct RunningGameInfo {
    std::string instance_id;
    std::string profile_id;
    std::string profile_name;
    std::optional<std::uint32_t> pid;
    std::uint64_t started_at = 0;

    static const json::Writer<RunningGameInfo> codec;
};

// What the page is told of a game, and what the launcher keeps to end it and read its log.
struct RunningGame : RunningGameInfo {
    std::stop_source kill;  // game_kill requests the stop; the game's watcher holds its token
    std::shared_ptr<LogBuffer> log;
};

using GameMap = std::unordered_map<std::string, RunningGame>;

struct RunningTable {
    mutable std::mutex mutex;  // guards `games` and `launching`
    GameMap games;
    // Profiles between the running check of a launch and its insertion, so two launches
    // of one profile can never both pass.
    std::set<std::string> launching;
};

// 10 lowercase hexadecimal digits from a random UUID; drawn again while `games` has it.
std::string new_instance_id(const GameMap& games);

// Replaces an entry with the same id (new_instance_id keeps that from happening).
void insert_running_game(GameMap& games, const std::string& id, RunningGame game);

std::vector<RunningGameInfo> snapshot(const RunningTable& table);

// A profile held between the running check and the insertion of its game; released when
// dropped unless the game was inserted through it.
class LaunchReservation {
public:
    LaunchReservation(LaunchReservation&& o) noexcept;
    LaunchReservation& operator=(LaunchReservation&&) = delete;
    ~LaunchReservation();
    // Inserts the entry and ends the reservation under one lock. Answers the entry's id:
    // its own, or a fresh one when a game took that id meanwhile.
    std::string insert(RunningGame game);

private:
    friend std::optional<LaunchReservation> reserve_profile(RunningTable& table, const std::string& profile_id);
    LaunchReservation(RunningTable* t, std::string id) : table_(t), profile_id_(std::move(id)) {}
    RunningTable* table_;
    std::string profile_id_;
};

// None when a game of the profile runs or another launch of it holds the reservation.
std::optional<LaunchReservation> reserve_profile(RunningTable& table, const std::string& profile_id);

// game_kill's part: requests the entry's stop. False: no such game.
bool request_kill(RunningTable& table, std::string_view instance_id);
// game_log's part: the buffer's lines, oldest first; empty for an unknown game.
std::vector<LogLine> copy_log(const RunningTable& table, std::string_view instance_id);
void remove_game(RunningTable& table, std::string_view instance_id);

}  // namespace qelm::launch
