#pragma once
// Where the launcher keeps its files: the fixed application folder and the movable data
// root, the pointer file that remembers the data root, and the checks the data-folder
// commands share (protected system folders, the write probe, free space).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "platform/error.hpp"

namespace qelm::datadir {

namespace fs = std::filesystem;

// The folders of one run. All absolute; the first eight are created at start.
struct DataPaths {
    fs::path app_dir;  // settings.json, accounts.json, data_location.json
    fs::path data_root;  // installed.json and everything below
    fs::path builds_dir;  // data_root/builds
    fs::path assets_dir;  // data_root/shared/assets
    fs::path versions_dir;  // data_root/shared/versions
    fs::path profiles_dir;  // app_dir/profiles
    fs::path instances_dir;  // app_dir/instances
    fs::path cache_dir;  // data_root/cache
    fs::path default_game_dir;  // data home/.qelmclient; stays put when the data root moves

    static DataPaths build(const fs::path& app_dir, const fs::path& data_root, const fs::path& data_home);
};

inline constexpr std::string_view location_file = "data_location.json";
inline constexpr std::string_view portable_folder = "QelmClient-data";
inline constexpr std::string_view probe_file = ".qelm-write-test";
// In the data root: the file whose advisory lock lets one install at a time use it.
inline constexpr std::string_view install_lock_file = ".qelm-install.lock";

// What resolution needs from the system, injectable for tests.
struct LocateInput {
    EnvLookup env;
    // The running executable; none when it cannot be found.
    std::optional<fs::path> exe;
    // The home folder from the user database, asked only when HOME is unset or empty.
    std::function<std::optional<fs::path>()> passwd_home;

    // The real process: its environment, the executable recorded at its start and the user
    // database.
    static LocateInput from_process();
};

// The user's data home: XDG_DATA_HOME when absolute, else the home folder's .local/share;
// `internal` "no user data directory" without either.
Result<fs::path> data_home(const LocateInput& in);

// Chooses the data root (pointer file, an existing installation in the application
// folder, a portable folder beside the executable, else the application folder) and
// creates the first eight folders.
Result<DataPaths> resolve_data_paths(const LocateInput& in);

// Registers the application folder and the data root as the launcher's own roots and the game
// folders in the application folder (the mock mode's too) as the player's (platform/files).
void claim_folders(const DataPaths& paths);

// Writes {"path": root} atomically.
Status write_location(const fs::path& file, const fs::path& root);

// Whether two paths name one folder as the launcher compares its roots: lexically, with no
// trailing separator and no "." or "..", links not followed.
bool same_folder(const fs::path& a, const fs::path& b);

// Whether the data root of this run is still the data folder, so a change may land in it: the
// pointer file, read as a start reads it and without making anything, names it (or names a
// folder that is not there, when this run fell back to the application folder). `conflict`
// where a move has switched the pointer to another folder; `io` naming the pointer file where
// it cannot be read, as the next start then chooses the data folder anew.
Status check_data_root(const DataPaths& paths);

// `conflict` "The data folder is already being moved".
AppError move_under_way();

// Creates the folder and writes, then removes, a small probe file in it.
bool probe_writable(const fs::path& dir);

// The path as text for comparisons: lossy UTF-8, backslashes, no trailing ones, lowercase.
std::string normalize_for_compare(const fs::path& p);

// Equal to or under ProgramFiles, ProgramFiles(x86), ProgramW6432 or SystemRoot.
bool is_protected_location(const fs::path& p, const EnvLookup& env);

// Free bytes on the file system of the path (or of its nearest existing ancestor), from
// `df -Pk`; none when it cannot be found out. `df` names the program (looked up in PATH).
std::optional<std::uint64_t> free_space(const fs::path& p, const char* df = "df");

}  // namespace qelm::datadir

namespace qelm {
using datadir::DataPaths;
}
