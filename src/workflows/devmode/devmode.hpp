#pragma once
// The development-mode service: stand-ins for the outside systems the launcher talks to
// besides the Qelm service (whose stand-in is api/mock). A game with no process, a presence
// feed played from the fixtures, a sign-in that hands out the fixtures' accounts, builds
// that are installed in name only, and a launcher update that is only shown. The features
// never name these: they reach them through `outside_systems`, whose choice lives here too.
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/app_fwd.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "records/builds/index.hpp"
#include "records/microsoft/account.hpp"
#include "records/profiles/profile.hpp"
#include "systems/launch/game_starter.hpp"
#include "workflows/microsoft/sign_in.hpp"

namespace qelm::installer {
class BuildSource;
}
namespace qelm::presence {
class FeedConnector;
class Task;
}  // namespace qelm::presence
namespace qelm::updater {
class UpdateSource;
}

namespace qelm::devmode {

// ---- the game ----------------------------------------------------------------------
// No process: a short predictable run that writes the fixtures' log lines and then idles
// with periodic lines, or crashes for a profile whose name asks for it. It ends through
// the same finishing step as a real game.

// A fixture template with "{version}", "{mc}", "{gamedir}" and "{mods}" replaced in that
// order; none for an element that is no string.
std::optional<std::string> expand_mock_log_line(const json::Value& element, std::string_view version,
                                                std::string_view minecraft_version, std::string_view game_dir,
                                                std::size_t mods);

// Full Unicode lower-casing of the name holds "crash".
bool mock_game_crashes(std::string_view profile_name);

struct MockGame {
    std::string instance_id;
    profiles::Profile profile;
    installer::InstalledBuild build;
    std::filesystem::path game_dir;
    std::shared_ptr<launch::LogBuffer> log;
    std::stop_token kill;
    launch::MockTiming timing;
    launch::GameHolds holds;  // held for the game's life, in this process
};

void run_mock_game(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st, MockGame game);
void spawn_mock_game(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st, MockGame game);

const launch::GameStarter& game_starter();

// ---- the presence feed ---------------------------------------------------------------

// Online after a moment, then one fixture friend changes status every period, and one
// invite comes on the second change.
void run_mock_simulator(const std::shared_ptr<presence::Task>& task);
// The example server address of the feed.
inline constexpr std::string_view mock_server_address = "play.example.org";

const presence::FeedConnector& presence_feed();

// ---- the Microsoft identity ----------------------------------------------------------

// After the two pauses, the next fixture account not yet in the list, stored.
Result<McAccount> add_mock_account(AppState& st, const microsoft::MockDelays& delays = {});

const microsoft::IdentitySource& identity();

// ---- the builds -----------------------------------------------------------------------
// The fixtures' "release" entry of a channel stands for its latest build; an install runs
// timed phases, fetches nothing and writes nothing but "installed.json".

const installer::BuildSource& builds();

// ---- the launcher's own updates ------------------------------------------------------------
// A newer release is always offered; installing it shows a short download and then says
// that nothing was installed.

const updater::UpdateSource& updates();

}  // namespace qelm::devmode
