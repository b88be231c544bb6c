/*
 * Keeps the table of running games and each game's bounded log. A launch first calls
 * reserve_profile, which refuses a profile that is running or already launching and otherwise
 * marks it in `launching`. The LaunchReservation it answers then inserts the game and clears the
 * mark under one lock, or clears the mark when dropped. Every lookup or change of the table
 * (snapshot, request_kill, copy_log, remove_game) holds the table's mutex, and copy_log takes a
 * LogBuffer's mutex while holding it.
 */
#include "records/launch/running.hpp"

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace qelm::launch {

std::string_view stream_name(Stream s) {
    switch (s) {
        case Stream::out: return "out";
        case Stream::err: return "err";
        case Stream::launcher: return "launcher";
    }
    // Reached only by a value outside the three enumerators, which is named "out".
    return "out";
}

std::string_view game_state_name(GameState s) {
    switch (s) {
        case GameState::running: return "running";
        case GameState::exited: return "exited";
        case GameState::crashed: return "crashed";
        case GameState::killed: return "killed";
    }
    // Reached only by a value outside the four enumerators, which is named "crashed".
    return "crashed";
}

namespace {

// Lets a LogLine's "stream" be written as its name, so Stream::err is written as "err".
json::Value stream_value(const Stream& s) { return stream_name(s); }

}  // namespace

constexpr auto log_line =
    json::describe<LogLine>({"LogLine"}, json::req("stream", &LogLine::stream).written_as(stream_value),
                            json::req("text", &LogLine::text));
constinit const json::Writer<LogLine> LogLine::codec = json::writer<log_line>;

constexpr auto running_game_info =
    json::describe<RunningGameInfo>({"RunningGameInfo"}, json::req("instance_id", &RunningGameInfo::instance_id),
                                    json::req("profile_id", &RunningGameInfo::profile_id),
                                    json::req("profile_name", &RunningGameInfo::profile_name),
                                    json::req("pid", &RunningGameInfo::pid),
                                    json::req("started_at", &RunningGameInfo::started_at));
constinit const json::Writer<RunningGameInfo> RunningGameInfo::codec = json::writer<running_game_info>;

json::Value write_log_lines_json(const std::vector<LogLine>& lines) {
    json::Value a = json::Value::array();
    // Fills the array's own vector so one reserve sizes it for every line.
    auto& items = a.get_ref<json::Value::array_t&>();
    items.reserve(lines.size());
    for (const auto& l : lines) items.push_back(json::to_value(l));
    return a;
}

LogBuffer::LogBuffer() = default;

void LogBuffer::append(std::vector<LogLine> batch) {
    std::lock_guard lock(mutex_);
    for (auto& l : batch) {
        // At capacity the oldest line goes before each new one, so a batch of 6000 lines leaves
        // only its last 5000.
        if (lines_.size() >= capacity) lines_.pop_front();
        lines_.push_back(std::move(l));
    }
}

void LogBuffer::append(const LogLines& batch) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // The oldest line's string is reused: a full buffer takes new lines without allocating.
        LogLine l;
        if (lines_.size() >= capacity) {
            l = std::move(lines_.front());
            lines_.pop_front();
        }
        l.stream = batch.stream(i);
        l.text.assign(batch.text(i));
        lines_.push_back(std::move(l));
    }
}

std::vector<LogLine> LogBuffer::copy() const {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so a reader gets whole lines, oldest first, while the batcher keeps
    // appending.
    return {lines_.begin(), lines_.end()};
}

std::string new_instance_id(const GameMap& games) {
    for (;;) {
        std::string id = crypto::uuid_v4();
        // The hyphens go and the first ten remaining characters are kept.
        std::erase(id, '-');
        id.resize(10);
        // An id already in use is drawn again, so no game can replace another.
        if (!games.contains(id)) return id;
    }
}

void insert_running_game(GameMap& games, const std::string& id, RunningGame game) {
    games.insert_or_assign(id, std::move(game));
}

std::vector<RunningGameInfo> snapshot(const RunningTable& table) {
    std::lock_guard lock(table.mutex);
    std::vector<RunningGameInfo> out;
    out.reserve(table.games.size());
    // Each entry is sliced to its RunningGameInfo, leaving its stop source and log behind; the
    // order is the map's, not the order of starts.
    for (const auto& [id, g] : table.games) out.push_back(static_cast<const RunningGameInfo&>(g));
    return out;
}

LaunchReservation::LaunchReservation(LaunchReservation&& o) noexcept
    : table_(std::exchange(o.table_, nullptr)), profile_id_(std::move(o.profile_id_)) {}

LaunchReservation::~LaunchReservation() {
    // A reservation moved from, or whose game was inserted, releases nothing.
    if (!table_) return;
    std::lock_guard lock(table_->mutex);
    table_->launching.erase(profile_id_);
}

std::string LaunchReservation::insert(RunningGame game) {
    std::lock_guard lock(table_->mutex);
    // A fresh id is drawn against the table under the same lock, so no entry is replaced.
    if (game.instance_id.empty() || table_->games.contains(game.instance_id))
        game.instance_id = new_instance_id(table_->games);
    std::string id = game.instance_id;
    insert_running_game(table_->games, id, std::move(game));
    // Done under the same lock as the insertion, so the profile is never seen neither launching
    // nor running; the null table makes the destructor do nothing.
    table_->launching.erase(profile_id_);
    table_ = nullptr;
    return id;
}

std::optional<LaunchReservation> reserve_profile(RunningTable& table, const std::string& profile_id) {
    std::lock_guard lock(table.mutex);
    // Both checks and the mark happen under one lock, so a second launch of the profile sees the
    // first.
    if (table.launching.contains(profile_id)) return std::nullopt;
    for (const auto& [id, g] : table.games)
        if (g.profile_id == profile_id) return std::nullopt;
    table.launching.insert(profile_id);
    return LaunchReservation(&table, profile_id);
}

bool request_kill(RunningTable& table, std::string_view instance_id) {
    std::lock_guard lock(table.mutex);
    auto it = table.games.find(std::string(instance_id));
    if (it == table.games.end()) return false;
    // Only asks for the stop; the entry stays until remove_game.
    it->second.kill.request_stop();
    return true;
}

std::vector<LogLine> copy_log(const RunningTable& table, std::string_view instance_id) {
    std::lock_guard lock(table.mutex);
    auto it = table.games.find(std::string(instance_id));
    // An entry without a log buffer answers empty, as an unknown id does.
    if (it == table.games.end() || !it->second.log) return {};
    return it->second.log->copy();
}

void remove_game(RunningTable& table, std::string_view instance_id) {
    std::lock_guard lock(table.mutex);
    auto it = table.games.find(std::string(instance_id));
    if (it == table.games.end()) return;
    // Erasing drops the table's share of the log buffer; any other holder keeps it alive.
    table.games.erase(it);
}

}  // namespace qelm::launch
