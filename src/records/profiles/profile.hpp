#pragma once
// A game profile, its file form, and where profile files and game folders live.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/datadir/location.hpp"
#include "records/fsutil/fsutil.hpp"

namespace qelm::profiles {

enum class BuildVariant : std::uint8_t { vanilla, modded, auto_ };

// The written name: "vanilla", "modded" or "auto".
std::string_view variant_name(BuildVariant v);

// What the player edits of a profile (every key of a profile but its id and times),
// with the default profile's values.
struct ProfileInput {
    std::string name = "Qelm Client";
    std::string icon = "eye";
    std::string channel = "stable";
    std::optional<std::string> minecraft_version;
    std::optional<std::string> game_dir;
    BuildVariant build_variant = BuildVariant::vanilla;
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    bool fullscreen = false;
    std::string extra_args;
    std::map<std::string, std::string> env;  // byte order of the names
    std::optional<std::uint32_t> memory_mb;
    std::optional<std::string> quick_join;
    std::optional<std::string> ui_mode;

    // Object form (other keys, such as a whole profile view's, are ignored) or array form.
    static const json::Reader<ProfileInput> codec;

    bool operator==(const ProfileInput&) const = default;
};

// One game profile. Its keys, in file order: id, the input's keys, created_at, last_played.
struct Profile : ProfileInput {
    std::string id;
    std::uint64_t created_at = 0;
    std::optional<std::uint64_t> last_played;

    // The default record, created now, with an empty id for the caller to fill in.
    static Profile make_default();

    // Read in object form (any key order, unknown keys skipped) or array form (fields in
    // order); written as one object with the keys in field order.
    static const json::Codec<Profile> codec;

    bool operator==(const Profile&) const = default;
};

// Where profiles live for one run: its own copy of the run's folders, and the launcher's
// one mock-mode flag (the service client's), read at the moment of each operation so a mode
// change takes effect at once.
struct ProfileStore {
    DataPaths paths;
    std::shared_ptr<const std::atomic<bool>> mock_flag;
    // How long a change waits for the profiles' lock before it fails as `conflict`.
    std::chrono::seconds lock_wait = fsutil::lock_wait_limit;

    bool mock_mode() const { return mock_flag && mock_flag->load(); }
    // The folder that holds everything of mock mode.
    std::filesystem::path mock_dir() const { return paths.app_dir / "mock"; }
};

// A profile id is one or more ASCII letters, digits and hyphens.
bool is_valid_id(std::string_view id);

std::filesystem::path profiles_dir(const ProfileStore& store);
// The file of a profile id; `invalid` "bad profile id" before any path is formed.
Result<std::filesystem::path> profile_file(const ProfileStore& store, std::string_view id);
// The most a profile file holds: its reader's cap, which its writer keeps to.
inline constexpr std::uint64_t max_profile_bytes = files::max_small_document_bytes;
Result<Profile> read_profile_file(const std::filesystem::path& path);
// Writes the profile's file under the profiles' lock (taken again by a thread that holds it),
// checked just before the file is replaced.
Status save_profile(const ProfileStore& store, const Profile& profile);

}  // namespace qelm::profiles

namespace qelm::json {
template <>
struct Decoder<profiles::BuildVariant> {
    static Decoded<profiles::BuildVariant> read(const Value& v);
};
template <>
struct Encoder<profiles::BuildVariant> {
    static Value write(profiles::BuildVariant v);
};
}  // namespace qelm::json
