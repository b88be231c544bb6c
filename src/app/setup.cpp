#include "app/setup.hpp"

#include <algorithm>
#include <chrono>

#include "app/recording_handle.hpp"
#include "core/lib/process_start.hpp"
#include "platform/runtime.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/updater/updater.hpp"

namespace qelm::lib {
namespace {

void start_show_window_fallback(std::shared_ptr<AppHandle> handle) {
    runtime::after(std::chrono::seconds(3), [handle = std::move(handle)] { show_window_fallback_step(*handle); });
}

}  // namespace

void show_window_fallback_step(AppHandle& handle) {
    if (STARTED_MINIMIZED.load()) return;
    // A window someone showed or hid stays as they left it: a game launched meanwhile may have
    // hidden it on purpose.
    auto state = handle.main_window_state();
    if (state && !state->visible && !state->shown_or_hidden) handle.main_window(WindowOp::show);
}

Result<StartConfig> read_start_config(const datadir::LocateInput& locate) {
    AppConfig config = read_config(locate.env);
    config.endpoints = TRY(read_endpoints(locate.env, config.dev));
    config.test_ca_file = read_test_ca_file(locate.env, config.dev);
    config.test = read_test_facilities(locate.env, config.dev);
    DataPaths paths = TRY(datadir::resolve_data_paths(locate));
    return StartConfig{std::move(config), std::move(paths)};
}

Result<std::shared_ptr<AppState>> setup_app(SetupInput in) {
    STARTED_MINIMIZED = std::ranges::find(in.args, "--minimized") != in.args.end();

    if (!in.start) in.start = TRY(read_start_config(in.locate));
    AppConfig config = std::move(in.start->config);
    DataPaths paths = std::move(in.start->paths);
    // What writes killed before their end left where no lock's take sweeps: the application
    // folder (settings, accounts, the data folder's location) and the cache (news). A write
    // still under way in another process holds its temporary file's lock and stays.
    for (const auto* dir : {&paths.app_dir, &paths.cache_dir})
        fsutil::remove_abandoned(*dir, fsutil::is_temporary_name);
    // And what an update cut short left beside the launcher's own file.
    if (auto own = launcher_program()) updater::remove_abandoned_downloads(*own);
    LauncherSettings settings = load_settings(paths.app_dir / "settings.json");
    bool mock = config.dev && (config.mock || settings.mock_mode);

    auto st = std::make_shared<AppState>();
    st->handle = in.handle ? std::move(in.handle) : std::make_shared<app::RecordingHandle>();
    // The service client owns the mode flag; the profile store reads it after this.
    st->api = TRY(api::ApiClient::create(st->handle, config.api_base, mock,
                                         api::ClientOptions{.extra_ca_file = config.test_ca_file,
                                                            .stall_limit = config.timings.stall,
                                                            .request_limit = config.timings.service_request}));
    st->config = std::move(config);
    st->env = in.locate.env;
    st->paths = std::move(paths);
    st->profiles = profiles::ProfileStore{st->paths, st->api->mock_mode_flag()};
    st->accounts_path = st->paths.app_dir / "accounts.json";
    st->accounts = microsoft::load_accounts(st->accounts_path);
    st->settings = std::move(settings);

    st->apply_autostart = in.apply_autostart;
    if (in.create_tray) TRY(in.create_tray(*st));

    // First run: apply the start-at-login choice once; a failed save tries again next start.
    // A start that cannot apply it (the command runner) records nothing, so the launcher's
    // own first start still writes the entry.
    LauncherSettings now = settings_snapshot(*st);
    if (!now.autostart_applied && in.apply_autostart) {
        in.apply_autostart(now.start_with_windows);
        (void)update_settings(*st, [](LauncherSettings& s) { s.autostart_applied = true; });
    }

    if (in.show_window_fallback) start_show_window_fallback(st->handle);
    return st;
}

}  // namespace qelm::lib
