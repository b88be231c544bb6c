/*
 * Runs the game area's commands, each checking its input and handing the work to the installer,
 * the profile store or the launcher. Installs and launches take the InstallCancel given with the
 * command and pass its stop token down, while game_cancel_install requests a stop on the shared
 * st.install_cancel. The version listing joins what the builds service offers with what the
 * installer records as installed, looked up under two build keys. Crash reports are read only from
 * a crash-reports folder inside a managed path, and never past max_crash_report_bytes.
 */
#include "commands/game.hpp"

#include "commands/app.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "records/builds/index.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/profiles/input.hpp"
#include "records/profiles/store.hpp"
#include "state/state.hpp"
#include "systems/launch/output.hpp"
#include "workflows/installer/build_source.hpp"
#include "workflows/installer/channel.hpp"
#include "workflows/installer/install.hpp"
#include "workflows/launch/launch.hpp"

namespace qelm::commands::game {

Result<installer::ChannelStatus> channel_info(AppState& st, std::string channel,
                                              std::optional<std::string> minecraft_version) {
    if (!profiles::is_known_channel(channel)) return fail(AppError::invalid("Unknown channel"));
    // An empty string is reset, so "" and a missing version reach channel_status the same way.
    if (minecraft_version && minecraft_version->empty()) minecraft_version.reset();
    return installer::channel_status(st, channel, minecraft_version);
}

Status game_cancel_install(AppState& st) {
    // The stop is only requested, and this returns at once without waiting for any install to wind
    // down.
    st.install_cancel.request_stop();
    return {};
}

constexpr auto game_version_entry =
    json::describe<GameVersionEntry>({"GameVersionEntry"},
                                     json::req("minecraft_version", &GameVersionEntry::minecraft_version),
                                     json::req("version", &GameVersionEntry::version),
                                     json::req("download_size", &GameVersionEntry::download_size),
                                     json::req("installed_version", &GameVersionEntry::installed_version));
// constinit makes this writer constant-initialised, so other static initialisers can use it
// without depending on initialisation order.
constinit const json::Writer<GameVersionEntry> GameVersionEntry::codec = json::writer<game_version_entry>;

// What an install answers of the build it installed.
constexpr auto installed_answer =
    json::describe<installer::InstalledBuild>({"InstalledBuild"},
                                              json::req("channel", &installer::InstalledBuild::channel),
                                              json::req("version", &installer::InstalledBuild::version),
                                              json::req("minecraft_version",
                                                        &installer::InstalledBuild::minecraft_version));

Result<json::Value> game_install(AppState& st, InstallCancel cancel, std::string profile_id, bool verify) {
    // The profile is loaded first because its channel and Minecraft version decide which build is
    // ensured; an unknown profile fails before any download.
    profiles::Profile profile = TRY(profiles::load_profile(st.profiles, profile_id));
    installer::InstalledBuild build = TRY(installer::ensure_build(st.handle, st, profile_id, profile.channel,
                                                                  profile.minecraft_version, verify, cancel.stop));
    // Only the build's channel, version and Minecraft version are written, through
    // installed_answer.
    return installed_answer.write(build);
}

std::optional<std::string> installed_version_for(AppState& st, std::string_view channel, const std::string& mc) {
    // For example, with channel "stable" and mc "1.20.1", the key (stable, 1.20.1) is tried first.
    if (auto build = installer::take_installed_build(st, installer::build_key(channel, mc))) return build->version;
    // A profile without a pinned version installs under the channel's own key.
    auto unpinned = installer::take_installed_build(st, installer::build_key(channel, std::nullopt));
    // The unpinned build counts only when it matches. If it holds 1.21 while 1.20.1 is asked for,
    // the answer is none.
    if (unpinned && unpinned->minecraft_version == mc) return unpinned->version;
    return std::nullopt;
}

Result<std::vector<GameVersionEntry>> game_versions(AppState& st, std::string channel) {
    if (!profiles::is_known_channel(channel)) return fail(AppError::invalid("Unknown channel"));
    // A failure of the builds listing fails the whole command. Entries keep the order in which the
    // builds client answers.
    auto offered = TRY(outside_systems(st).builds.client_builds(st, channel));
    std::vector<GameVersionEntry> out;
    for (const auto& b : offered)
        out.push_back(
            {b.minecraft_version, b.version, b.download_size, installed_version_for(st, channel, b.minecraft_version)});
    return out;
}

// ---- running games ---------------------------------------------------------------------

namespace fs = std::filesystem;

Result<std::string> game_launch(AppState& st, InstallCancel cancel, std::string profile_id) {
    return launch::game_launch(st, profile_id, launch::LaunchOptions{.install_cancel = cancel.stop});
}

Status game_kill(AppState& st, std::string instance_id) {
    // request_kill answering false becomes not_found. Success only means the stop was asked for.
    if (!launch::request_kill(st.running, instance_id)) return fail(AppError::not_found("That game is not running"));
    return {};
}

Result<std::string> crash_report_read(AppState& st, std::string path) {
    const auto not_a_report = [] { return fail(AppError::invalid("Not a crash report")); };
    const auto too_large = [] { return fail(AppError::invalid("Crash report is too large to copy")); };
    fs::path p(path);
    fs::path parent = p.parent_path();
    // For example, .../crash-reports/crash-1.txt passes this check, while .../logs/latest.log, or
    // a bare file name with no folder, is refused.
    if (!p.has_parent_path() || parent.filename() != "crash-reports") return not_a_report();
    if (!app::is_managed_path(st.paths, p, app::instance_dirs(st.profiles))) return not_a_report();

    std::error_code ec;
    auto status = fs::status(p, ec);
    // A missing path, or one whose status cannot be read, fails here with an IO error naming the
    // path.
    if (ec) return fail(AppError::from_io(ec, p.native()));
    // The size is checked up front only for regular files; anything else goes straight to the
    // capped read.
    if (fs::is_regular_file(status) && fs::file_size(p, ec) > max_crash_report_bytes) return too_large();
    // Only a regular file is read, and never past the cap: a file that grows meanwhile is
    // refused as too large, a pipe never holds the reader.
    auto bytes = fsutil::read_file(p, max_crash_report_bytes);
    if (!bytes) {
        // After a failed read, a regular file now over the cap (one that grew, say) is reported as
        // too large rather than with the read error.
        if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) > max_crash_report_bytes) return too_large();
        return fail(bytes.error());
    }
    return text::decode_lossy(*bytes);
}

Result<std::vector<launch::RunningGameInfo>> games_running(AppState& st) { return lib::running_games_snapshot(st); }

Result<json::Value> game_log(AppState& st, std::string instance_id) {
    // An unknown instance id yields an empty copy, so this answers an empty list rather than an
    // error.
    return launch::write_log_lines_json(launch::copy_log(st.running, instance_id));
}

}  // namespace qelm::commands::game
