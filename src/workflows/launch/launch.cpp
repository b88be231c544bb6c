#include "workflows/launch/launch.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/launch/game_locks.hpp"
#include "records/launch/running.hpp"
#include "records/mods/index.hpp"
#include "records/profiles/store.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/api/session.hpp"
#include "systems/installer/paths.hpp"
#include "systems/launch/command_line.hpp"
#include "systems/launch/output.hpp"
#include "systems/microsoft/accounts.hpp"
#include "workflows/installer/install.hpp"
#include "workflows/launch/exit.hpp"
#include "workflows/microsoft/sign_in.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::launch {

namespace fs = std::filesystem;

namespace {

// The selected account when the current mode has it, else the mode's first.
Result<McAccount> choose_account(AppState& st, const LauncherSettings& settings, bool mock) {
    auto accounts = microsoft::accounts_for_mode(st, mock);
    if (accounts.empty()) return fail(AppError::no_minecraft_account());
    if (settings.selected_account)
        for (const auto& a : accounts)
            if (a.uuid == *settings.selected_account) return a;
    return accounts.front();
}

// The account's game token; without the sign-in services the stored one serves, whatever
// its age.
Result<std::string> game_token(AppState& st, const McAccount& account) {
    auto token = microsoft::valid_game_token(st, account.uuid);
    if (token || token.error().kind() != AppError::Kind::network) return token;
    auto stored = microsoft::load_game_token(microsoft::token_entry(account.uuid));
    if (stored && *stored) return (*stored)->access_token;
    return token;
}

// A code only for a signed-in real launcher; every failure leaves the game without one.
std::optional<std::string> request_handoff(AppState& st) {
    if (st.api->mock_mode() || !st.api->has_session()) return std::nullopt;
    auto answer = api::request_authed<Handoff>(*st.api, "POST", "/auth/game-handoff");
    if (!answer) return std::nullopt;
    return answer->code;
}

// The game folder is the player's: a link in it that stays inside is theirs to make, one
// that leads out of it is refused, so the log never empties a file elsewhere.
Result<process::Fd> open_output_log(const fs::path& game_dir) {
    files::Entry at = TRY(files::open_parent_beneath(game_dir, "logs/launcher-output.log"));
    auto log = TRY(files::open_for_write(at, files::WriteMode::truncate));
    return process::Fd(log.release());
}

}  // namespace

constexpr auto handoff = json::describe<Handoff>({"Handoff"}, json::req("code", &Handoff::code));
constinit const json::Reader<Handoff> Handoff::codec = json::reader<handoff>;

Result<installer::InstalledBuild> ensure_installed(AppState& st, const std::string& profile_id,
                                                   const profiles::Profile& profile, std::stop_token cancel) {
    return installer::build_to_start(st.handle, st, profile_id, profile.channel, profile.minecraft_version,
                                     std::move(cancel));
}

Status mark_profile_played(const profiles::ProfileStore& store, std::string_view profile_id) {
    TRY(profiles::change_profile(store, profile_id, [](profiles::Profile& p) { p.last_played = fsutil::now_unix(); }));
    return {};
}

void apply_on_launch(AppHandle& app, OnLaunch on_launch) {
    switch (on_launch) {
        case OnLaunch::minimize: app.main_window(WindowOp::minimize); break;
        case OnLaunch::hide:
        case OnLaunch::close: app.main_window(WindowOp::hide); break;
        case OnLaunch::keep_open: break;
    }
}

Result<std::string> game_launch(AppState& st, const std::string& profile_id, const LaunchOptions& options) {
    // 1-2: the profile, held against a second launch of it until its game is in the table.
    profiles::Profile profile = TRY(profiles::load_profile(st.profiles, profile_id));
    auto reservation = reserve_profile(st.running, profile_id);
    if (!reservation) return fail(AppError::conflict(fmt::format("{} is already running", profile.name)));

    // 3-7: settings, account, token and build.
    LauncherSettings settings = lib::settings_snapshot(st);
    bool mock = st.api->mock_mode();
    McAccount account = TRY(choose_account(st, settings, mock));
    std::string token = TRY(game_token(st, account));
    // Held from before the build is looked for until the game has ended, in every process: no
    // move copies the data folder while a game starts from it, nor lets one start from a folder
    // it leaves. A move that holds it holds the install lock too, and is answered as an install.
    TRY(installer::check_build_key(profile.channel, profile.minecraft_version));
    GameHolds holds;
    auto data_folder = TRY(hold_data_folder(st.paths));
    if (!data_folder) return fail(installer::install_busy());
    holds.data_folder = std::move(*data_folder);
    installer::InstalledBuild build = TRY(options.ensure_build(st, profile_id, profile, options.install_cancel));

    // 8-11: the game folder and what the game's life needs. The folder is held before it is
    // made, so a deletion of any process never removes it under the game; one that held it
    // meanwhile may have taken the profile with it.
    auto game_folder = TRY(hold_game_folder(st.paths.app_dir, profiles::instance_dir(st.profiles, profile)));
    if (!game_folder) return fail(profiles::profiles_busy());
    holds.game_folder = std::move(*game_folder);
    TRY(profiles::load_profile(st.profiles, profile_id));
    fs::path game_dir = TRY(profiles::make_game_folder(st.profiles, profile));
    // A plan that a killed mod command left half in place is settled before the game reads its
    // mods folder: taking the folder's lock (within its limit) settles it. Let go at once, as
    // the game may run for hours. A game folder without mods gets no mods folder from this.
    if (files::open_folder(game_dir / "mods", files::Create::no)) TRY(mods::lock_mods_dir(game_dir / "mods")).unlock();
    std::string instance_id;
    {
        std::lock_guard lock(st.running.mutex);
        instance_id = new_instance_id(st.running.games);
    }
    auto log = std::make_shared<LogBuffer>();
    std::stop_source kill;
    auto launch_start = fs::file_time_type::clock::now();

    GameStart game{.reservation = *reservation,
                   .profile_id = profile_id,
                   .profile = std::move(profile),
                   .settings = std::move(settings),
                   .account = std::move(account),
                   .token = std::move(token),
                   .build = std::move(build),
                   .game_dir = std::move(game_dir),
                   .instance_id = std::move(instance_id),
                   .log = std::move(log),
                   .kill = std::move(kill),
                   .launch_start = launch_start,
                   .mock_timing = options.mock_timing,
                   .holds = std::move(holds)};
    return outside_systems(mock).game.start(st, game);
}

void GameStart::enter(std::optional<std::uint32_t> pid) {
    instance_id =
        reservation.insert(RunningGame{{instance_id, profile_id, profile.name, pid, fsutil::now_unix()}, kill, log});
}

namespace {

// The game's own program: started, then followed by its output readers and exit watcher.
class ProcessStarter final : public GameStarter {
public:
    Result<std::string> start(AppState& st, GameStart& g) const override;
};

Result<std::string> ProcessStarter::start(AppState& st, GameStart& g) const {
    const profiles::Profile& profile = g.profile;
    const installer::InstalledBuild& build = g.build;
    const LauncherSettings& settings = g.settings;
    const fs::path& game_dir = g.game_dir;

    // 13-18: the program, its arguments, its assets and its environment.
    std::error_code ec;
    fs::path program = TRY(installer::safe_join(build.dir, build.executable));
    if (!fs::exists(program, ec))
        return fail(AppError::game(
            fmt::format("{} is missing - use Verify files on this profile", text::decode_lossy(program.native()))));
    auto args =
        TRY(game_arguments({profile, build, game_dir, st.paths.assets_dir, g.account.name, g.account.uuid, g.token}));
    merge_release_assets(build.dir / "resources" / "assets", build.resources_dir / "assets");
    auto env = game_environment(process::current_environment(), {profile, build, st.config.api_base, settings.ui_mode,
                                                                 [&] { return request_handoff(st); }});

    // 19-21: where the output goes, and the start.
    process::Fd output_log;
    if (settings.on_launch == OnLaunch::close) output_log = TRY(open_output_log(game_dir));
    std::vector<int> held;
    for (int fd : {g.holds.data_folder.fd(), g.holds.game_folder.fd()})
        if (fd >= 0) held.push_back(fd);
    auto child = process::spawn({program, args, build.dir, env, output_log ? output_log.get() : -1, held});
    if (!child) return fail(AppError::game(fmt::format("Could not start the game: {}", child.error())));
    output_log.reset();
    auto pid = static_cast<std::uint32_t>(child->pid());

    // 22-26: the game is running.
    (void)mark_profile_played(st.profiles, g.profile_id);
    presence::send_own_status(st, presence::PresenceStatus::in_game);
    g.enter(pid);
    emit_game_state(*st.handle, g.instance_id, g.profile_id, GameState::running, std::nullopt, std::nullopt);
    apply_on_launch(*st.handle, settings.on_launch);

    // 27-30: its output and its end.
    auto [sender, receiver] = log_channel();
    sender.send({Stream::launcher, fmt::format("Launching {} ({} {})", text::decode_lossy(program.native()),
                                               build.channel, build.version)});
    WatchedGame watched{.child = std::move(*child),
                        .kill = g.kill.get_token(),
                        .game_dir = game_dir,
                        .launch_start = g.launch_start,
                        .instance_id = g.instance_id,
                        .profile_id = g.profile_id,
                        .holds = std::move(g.holds)};
    for (auto [pipe, stream] :
         {std::pair{&watched.child.out(), Stream::out}, std::pair{&watched.child.err(), Stream::err}})
        if (*pipe)
            watched.readers.push_back(
                spawn_output_reader(pipe->release(), stream, g.token, sender, watched.stop_readers.get_token()));
    { LogSender dropped = std::move(sender); }
    watched.batcher = spawn_log_batcher(st.handle, g.instance_id, g.log, std::move(receiver));
    spawn_exit_watcher(st.handle, st.shared_from_this(), std::move(watched));
    return g.instance_id;
}

}  // namespace

const GameStarter& process_starter() {
    static const ProcessStarter starter;
    return starter;
}

}  // namespace qelm::launch
