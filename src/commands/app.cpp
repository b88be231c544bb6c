#include "commands/app.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/build_config.hpp"
#include "core/lib/process_start.hpp"
#include "core/lib/restart.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/opener.hpp"
#include "platform/text.hpp"
#include "platform/user_dirs.hpp"
#include "platform/whatwg_url.hpp"
#include "records/launch/game_locks.hpp"
#include "records/profiles/store.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/api/session.hpp"
#include "workflows/datadir/move.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::commands::app {
namespace {

namespace fs = std::filesystem;

// A game counts as running when the snapshot of running games is non-empty; update, restart and
// the data-folder move all refuse while one is.
bool game_running(const AppState& st) { return !lib::running_games_snapshot(st).empty(); }

// Text for the opener and the page; bytes that are not valid text are decoded lossily instead of
// failing the command.
std::string path_text(const fs::path& p) { return text::decode_lossy(p.native()); }

struct UpdateProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};

constexpr auto update_progress =
    json::describe<UpdateProgress>({"UpdateProgress"}, json::req("downloaded", &UpdateProgress::downloaded),
                                   json::req("total", &UpdateProgress::total));

void emit_update_progress(const AppState& st, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    st.emit("update://progress", update_progress.write({downloaded, total}));
}

}  // namespace

// Field names the page reads from app_info; every member is required, so each one is always
// written.
constexpr auto app_info_members =
    json::describe<AppInfo>({"AppInfo"}, json::req("version", &AppInfo::version), json::req("mock", &AppInfo::mock),
                            json::req("dev_tools", &AppInfo::dev_tools), json::req("domain", &AppInfo::domain),
                            json::req("web_base", &AppInfo::web_base), json::req("platform", &AppInfo::platform),
                            json::req("ms_configured", &AppInfo::ms_configured),
                            json::req("updater_configured", &AppInfo::updater_configured),
                            json::req("release_key_configured", &AppInfo::release_key_configured),
                            json::req("start_minimized", &AppInfo::start_minimized),
                            json::req("updates_by_system", &AppInfo::updates_by_system),
                            json::req("package_repository", &AppInfo::package_repository));
constinit const json::Writer<AppInfo> AppInfo::codec = json::writer<app_info_members>;

// Only Linux builds compile at all; an x86_64 build answers "linux-x86_64", and processors other
// than x86_64 and aarch64 fall back to "-unknown".
std::string platform_name() {
#if defined(__linux__)
    std::string os = "linux";
#else
#error "the launcher is built for Linux"
#endif
#if defined(__x86_64__)
    return os + "-x86_64";
#elif defined(__aarch64__)
    return os + "-aarch64";
#else
    return os + "-unknown";
#endif
}

// Built afresh on every call from the client's mode, the configuration and two process-wide flags,
// so a mock-mode switch shows at once.
AppInfo build_app_info(const AppState& st) {
    return AppInfo{
        .version = build::version,
        .mock = st.api->mock_mode(),
        .dev_tools = st.config.dev,
        .domain = st.config.domain,
        .web_base = st.config.web_base,
        .platform = platform_name(),
        .ms_configured = st.config.ms_client_id.has_value(),
        .updater_configured = st.config.updater_pubkey.has_value(),
        .release_key_configured = st.config.release_pubkey.has_value(),
        .start_minimized = lib::STARTED_MINIMIZED.load(),
        .updates_by_system = !updater::self_update_possible(),
        .package_repository = lib::package_names_repository(),
    };
}

Result<AppInfo> app_info(AppState& st) { return build_app_info(st); }

Result<LauncherSettings> settings_get(AppState& st) { return lib::settings_snapshot(st); }

// ---- settings and the mock-mode switch ----

Result<LauncherSettings> settings_set(AppState& st, LauncherSettings settings) {
    // Taken before saving, so the autostart and share-server changes below are found by comparing
    // with it.
    const LauncherSettings before = lib::settings_snapshot(st);
    // Inside the held update the page's copy takes over the held mock_mode and autostart_applied
    // before replacing the record, so a page save can never change those two.
    LauncherSettings saved = TRY(lib::update_settings(st, [&](LauncherSettings& held) {
        settings.mock_mode = held.mock_mode;
        settings.autostart_applied = held.autostart_applied;
        held = std::move(settings);
    }));
    // Autostart is applied again only when the choice changed and a hook to apply it is installed.
    if (saved.start_with_windows != before.start_with_windows && st.apply_autostart)
        st.apply_autostart(saved.start_with_windows);
    // The share server presence reads is stored on every save, changed or not.
    st.presence_share_server->store(saved.share_server_address);
    // The service learns a changed choice once; its answer changes nothing here.
    if (saved.share_server_address != before.share_server_address && st.api->has_session()) {
        json::Value body = json::Value::object();
        body["presence_share_server"] = saved.share_server_address;
        (void)api::request_me(*st.api, "PATCH", "/me", std::move(body));
    }
    return saved;
}

Result<AppInfo> set_mock_mode(AppState& st, bool enabled) {
    // Refused outside development builds before anything is stopped or switched.
    if (!st.config.dev) return fail(AppError::invalid("Mock mode is only available in development builds"));
    // Presence is stopped first, since the session it runs under is dropped below.
    presence::stop(st);
    // The client's flag, which the profile store reads too.
    st.api->set_mock_mode(enabled);
    // Only the session in memory goes; the entry of the other mode stays in the store.
    st.api->put_session(std::nullopt);
    // The choice is saved last; if saving fails, the error is returned with the client already in
    // the new mode.
    TRY(lib::update_settings(st, [&](LauncherSettings& s) { s.mock_mode = enabled; }));
    return build_app_info(st);
}

// ---- opening links and folders ---------------------------------------------------------

Status open_url(std::string url) {
    // Parsed by the WHATWG URL rules; anything that fails to parse, or parses to a scheme other
    // than https, is refused, so file:, http: and custom-scheme links never reach the opener.
    std::string error;
    auto parsed = whatwg::parse(url, &error);
    if (!parsed) return fail(AppError::invalid(fmt::format("bad url: {}", error)));
    if (parsed->scheme != "https") return fail(AppError::invalid("Only https links can be opened"));
    // The normalised text, never the page's own spelling of it.
    return opener::open(parsed->href());
}

// A failed listing yields no extra roots instead of an error, so open_path still accepts paths
// under the fixed roots.
std::vector<fs::path> instance_dirs(const profiles::ProfileStore& store) {
    std::vector<fs::path> dirs;
    auto list = profiles::list_profiles(store);
    if (!list) return dirs;
    for (const auto& p : *list) dirs.push_back(profiles::instance_dir(store, p));
    return dirs;
}

std::optional<fs::path> managed_path(const DataPaths& paths, const fs::path& path,
                                     const std::vector<fs::path>& extra_roots) {
    // canonical resolves links and requires the path to exist, so a missing path or an empty one
    // is never managed.
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec || path.empty()) return std::nullopt;
    // A root that cannot be resolved, such as a game folder not yet created, is skipped instead of
    // failing the whole check.
    std::vector<fs::path> roots{paths.app_dir, paths.data_root, paths.default_game_dir};
    roots.insert(roots.end(), extra_roots.begin(), extra_roots.end());
    // Example: root /data/games and path /data/games/p1/logs; all three root components match,
    // mismatch reaches r.end(), and the resolved path is answered.
    for (const fs::path& root : roots) {
        fs::path r = fs::canonical(root, ec);
        if (ec) continue;
        // Whole components: /a/bc is not under /a/b.
        if (std::mismatch(r.begin(), r.end(), real.begin(), real.end()).first == r.end()) return real;
    }
    return std::nullopt;
}

bool is_managed_path(const DataPaths& paths, const fs::path& path, const std::vector<fs::path>& extra_roots) {
    return managed_path(paths, path, extra_roots).has_value();
}

Status open_path(AppState& st, std::string path) {
    std::vector<fs::path> extra = instance_dirs(st.profiles);
    // The user's download folder, where data exports are written, is accepted as well.
    if (auto downloads = user_dirs::folder(st.env, "DOWNLOAD")) extra.push_back(*downloads);
    auto real = managed_path(st.paths, fs::path(path), extra);
    if (!real) return fail(AppError::invalid("That path is not managed by the launcher"));
    // The checked path itself is opened, so a link swapped after the check cannot redirect
    // it; a file is shown by opening the folder that holds it.
    fs::path target = *real;
    std::error_code ec;
    // A non-directory, or a path whose status cannot be read, opens its parent; the parent test
    // stops at the filesystem root, whose parent is itself.
    if (!fs::is_directory(target, ec) && target.has_parent_path() && target.parent_path() != target)
        target = target.parent_path();
    return opener::open(path_text(target));
}

Status open_logs_folder(AppState& st) {
    // The logs belong to the selected profile when it still loads, else the first listed profile,
    // else the default game folder.
    LauncherSettings settings = lib::settings_snapshot(st);
    std::optional<profiles::Profile> chosen;
    if (settings.selected_profile)
        if (auto p = profiles::load_profile(st.profiles, *settings.selected_profile)) chosen = std::move(*p);
    if (!chosen)
        if (auto list = profiles::list_profiles(st.profiles); list && !list->empty()) chosen = list->front();
    // The profile's folder comes from make_game_folder, and its failure ends the command.
    fs::path game = chosen ? TRY(profiles::make_game_folder(st.profiles, *chosen)) : st.paths.default_game_dir;
    // The game folder is the player's: its logs folder is theirs to link elsewhere.
    fs::path dir = game / "logs";
    // Created first, so the opener always has a folder to show.
    TRY(files::make_folders(dir));
    return opener::open(path_text(dir));
}

// ---- the launcher's own update and restart ---------------------------------------------

updater::UpdaterConfig updater_config(const AppState& st) {
    updater::UpdaterConfig c;
    c.endpoint = updater::endpoint_for(st.config.api_base);
    c.public_key = st.config.updater_pubkey;
    c.current_version = build::version;
    c.transfer.user_agent = fmt::format("QelmLauncher/{}", build::version);
    c.transfer.stall_limit = st.config.timings.stall;
    // A test facility, already limited to development runs by the configuration.
    if (st.config.test_ca_file) c.transfer.ca_file = *st.config.test_ca_file;
    return c;
}

// A launcher that cannot replace its own file answers as when nothing is offered, in mock
// mode too: it is updated with the system's packages.
Result<std::optional<updater::UpdateInfo>> update_check(AppState& st) {
    if (!updater::self_update_possible()) return std::nullopt;
    return outside_systems(st).updates.check(updater_config(st));
}

Status update_install(AppState& st) {
    // The running-game check comes before the possibility check, so a package install with a game
    // running reports the conflict.
    if (game_running(st)) return fail(AppError::conflict("Close the game before updating the launcher"));
    if (!updater::self_update_possible()) return fail(AppError::not_found("No update available"));
    TRY(outside_systems(st).updates.install(updater_config(st),
                                            [&st](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                                                emit_update_progress(st, downloaded, total);
                                            }));
    lib::restart_app(*st.handle);
}

Status restart_launcher(AppState& st) {
    if (game_running(st)) return fail(AppError::conflict("Close the game before restarting the launcher"));
    lib::restart_app(*st.handle);
}

// ---- the data folder -------------------------------------------------------------------

Result<datadir::DataDirInfo> data_dir_info(AppState& st) {
    // The move flag is read atomically, so the page sees a move started by another command.
    return datadir::data_dir_info(st.paths, lib::DATA_DIR_MOVING.load());
}

Result<datadir::DataDirInfo> data_dir_validate(AppState& st, std::string path) {
    fs::path folder = TRY(datadir::validate_data_folder(st.paths.data_root, path, st.env));
    // Only a check: moving is false, and the default shown is the application folder.
    return datadir::DataDirInfo{.path = path_text(folder),
                                .default_path = path_text(st.paths.app_dir),
                                .free_bytes = datadir::free_space(folder),
                                .moving = false};
}

Status data_dir_move(AppState& st, std::string path) {
    // Order matters here: validate the target, refuse while a game runs, and take ownership of the
    // state, which the background move keeps alive. The atomic flag then makes a second concurrent
    // move fail with move_under_way.
    fs::path folder = TRY(datadir::validate_data_folder(st.paths.data_root, path, st.env));
    const AppError close_game = AppError::conflict("Close the game before moving the data folder");
    if (game_running(st)) return fail(close_game);
    std::shared_ptr<AppState> owner = st.weak_from_this().lock();
    if (!owner) return fail(AppError::internal("the shared state is not owned"));
    if (lib::DATA_DIR_MOVING.exchange(true)) return fail(datadir::move_under_way());
    // Games run from the data folder, and a game of any process holds its lock while it runs:
    // the move holds it alone until its end, so none starts meanwhile either.
    auto games = launch::take_data_folder_alone(st.paths);
    // Either a game holds the lock or taking it failed; both clear the flag, so a later move can
    // start.
    if (!games || !*games) {
        lib::DATA_DIR_MOVING = false;
        return fail(games ? close_game : games.error());
    }
    // The move runs in the background with the state, the target and the held lock, which it keeps
    // until it ends.
    datadir::spawn_move(std::move(owner), std::move(folder), std::move(**games));
    return {};
}

}  // namespace qelm::commands::app
