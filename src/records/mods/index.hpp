#pragma once
// The per-profile mod index (".qelm-launcher.json" inside the mods folder), the rules for
// package file names in that folder, and the reconciliation of index and folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/mods/package.hpp"
#include "records/profiles/profile.hpp"

namespace qelm::mods {

inline constexpr std::string_view index_file_name = ".qelm-launcher.json";
// The largest package file the launcher reads into memory.
inline constexpr std::uint64_t max_package_bytes = 512ull << 20;

struct InstalledMod {
    std::string id;
    std::optional<std::string> slug;
    std::string name;
    std::string version;
    std::string file_name;
    std::string sha256;
    std::map<std::string, json::Value> depends;
    std::vector<std::string> provides;
    bool dependency = false;
    std::string source;  // "local" or "catalog"
    std::uint64_t installed_at = 0;

    static const json::Codec<InstalledMod> codec;
};

// The profile's mods folder, created when missing.
Result<std::filesystem::path> mods_dir(const profiles::ProfileStore& store, std::string_view profile_id);
// The index's records; a missing or unreadable index reads as empty.
std::vector<InstalledMod> load_index(const std::filesystem::path& dir);
Status save_index(const std::filesystem::path& dir, const std::vector<InstalledMod>& mods);
InstalledMod make_installed_mod(const ModMetadata& meta, std::optional<std::string> slug, std::string file_name,
                                std::string sha256, bool dependency, std::string source);

// Serialises read-modify-write of one mods folder's index (two profiles may share one
// folder). Hold it from load_index to save_index, never across a download.
using ModsDirLock = std::unique_lock<std::recursive_mutex>;
ModsDirLock lock_mods_dir(const std::filesystem::path& dir);

// Brings the index in step with the folder and answers the installed mods by name.
Result<std::vector<InstalledMod>> list_installed(const profiles::ProfileStore& store, std::string_view profile_id);
// The same for a mods folder whose lock the caller holds.
Result<std::vector<InstalledMod>> list_installed_locked(const std::filesystem::path& dir, const ModsDirLock& held);

// Writes a package as "{name}.part" and renames it over `name`: a reader never sees half a
// package, and a failure leaves an earlier file of that name whole.
Status put_package_file(const std::filesystem::path& dir, const std::string& name, std::string_view bytes);
// The same, the part file's content written by `write` into the open descriptor it is given
// (with the part file's path, for its errors).
Status put_package_file(const std::filesystem::path& dir, const std::string& name,
                        const std::function<Status(int fd, const std::filesystem::path& part)>& write);
// Deletes a package file named by the index, only when the name is one plain segment; a
// failure is ignored (the next listing copes with what is left).
void remove_package_file(const std::filesystem::path& dir, std::string_view name);

// One plain path segment: not empty, not "." or "..", no "/" and no NUL. Every file name
// taken from the index is checked with it before it is joined to the mods folder.
bool is_plain_file_name(std::string_view name);

// A plain package file name: 6-200 bytes of [A-Za-z0-9+-._], ending ".qelmm", not
// starting with "."; otherwise `integrity` "unsafe package file name `{}`". The names the
// launcher itself gives package files.
Result<std::string> check_package_file_name(std::string_view name);

}  // namespace qelm::mods
