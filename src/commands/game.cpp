#include "commands/game.hpp"

#include "app/state.hpp"
#include "commands/app.hpp"
#include "fsutil/fsutil.hpp"
#include "launch/launch.hpp"
#include "launch/output.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace qelm::commands::game {

namespace fs = std::filesystem;

Result<std::string> game_launch(AppState& st, std::string profile_id) {
    return launch::game_launch(st, profile_id, launch::LaunchOptions{});
}

Status game_kill(AppState& st, std::string instance_id) {
    if (!launch::request_kill(st.running, instance_id)) return fail(AppError::not_found("That game is not running"));
    return {};
}

Result<std::string> crash_report_read(AppState& st, std::string path) {
    const auto not_a_report = [] { return fail(AppError::invalid("Not a crash report")); };
    const auto too_large = [] { return fail(AppError::invalid("Crash report is too large to copy")); };
    fs::path p(path);
    fs::path parent = p.parent_path();
    if (!p.has_parent_path() || parent.filename() != "crash-reports") return not_a_report();
    if (!app::is_managed_path(st.paths, p, app::instance_dirs(st.profiles))) return not_a_report();

    std::error_code ec;
    auto status = fs::status(p, ec);
    if (ec) return fail(AppError::from_io(ec));
    if (fs::is_regular_file(status) && fs::file_size(p, ec) > max_crash_report_bytes) return too_large();
    // Only a regular file is read, and never past the cap: a file that grows meanwhile is
    // refused as too large, a pipe never holds the reader.
    auto bytes = fsutil::read_file(p, max_crash_report_bytes);
    if (!bytes) {
        if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) > max_crash_report_bytes) return too_large();
        return fail(bytes.error());
    }
    return text::decode_lossy(*bytes);
}

Result<std::vector<launch::RunningGameInfo>> games_running(AppState& st) { return lib::running_games_snapshot(st); }

Result<json::Value> game_log(AppState& st, std::string instance_id) {
    return launch::write_log_lines_json(launch::copy_log(st.running, instance_id));
}

}  // namespace qelm::commands::game
