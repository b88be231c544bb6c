/*
 * Defines the profile records' JSON form and where profile files live. One member list serves both
 * ProfileInput and Profile, so the two share their keys and key order. A profile read without
 * created_at starts from make_default and so takes the current time. save_profile builds the path
 * from a checked id, takes the profiles lock, has the default profile stored first, passes a
 * readability check for any file already at the path, and writes atomically under the held lock.
 * BuildVariant is written by name and read from a name, from its alternative names, or from a
 * single-key tagged object.
 */
#include "records/profiles/profile.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "records/fsutil/fsutil.hpp"
#include "records/profiles/store.hpp"

namespace qelm::profiles {

// Every enumerator has a case; the trailing return is reached only by a value outside the enum.
std::string_view variant_name(BuildVariant v) {
    switch (v) {
        case BuildVariant::vanilla: return "vanilla";
        case BuildVariant::modded: return "modded";
        case BuildVariant::auto_: return "auto";
    }
    return "vanilla";
}

// Only created_at is set here; every other member keeps Profile's own defaults.
Profile Profile::make_default() {
    Profile p;
    p.created_at = fsutil::now_unix();
    return p;
}

namespace {

using json::def;
using json::opt;

// The input's keys in their order, shared by both records.
constexpr auto input_members =
    json::members(def("name", &ProfileInput::name), def("icon", &ProfileInput::icon),
                  def("channel", &ProfileInput::channel), opt("minecraft_version", &ProfileInput::minecraft_version),
                  opt("game_dir", &ProfileInput::game_dir), def("build_variant", &ProfileInput::build_variant),
                  def("width", &ProfileInput::width), def("height", &ProfileInput::height),
                  def("fullscreen", &ProfileInput::fullscreen), def("extra_args", &ProfileInput::extra_args),
                  def("env", &ProfileInput::env), opt("memory_mb", &ProfileInput::memory_mb),
                  opt("quick_join", &ProfileInput::quick_join), opt("ui_mode", &ProfileInput::ui_mode));

constexpr auto profile_input = json::describe<ProfileInput>({"ProfileInput", true}, input_members);

constexpr auto profile =
    json::describe<Profile>({"Profile", true}, def("id", &Profile::id), input_members,
                            def("created_at", &Profile::created_at), opt("last_played", &Profile::last_played));

// A profile file without "created_at" was made now.
json::Decoded<Profile> read_profile(const json::Value& v) { return profile.read(v, Profile::make_default()); }

}  // namespace

constinit const json::Reader<ProfileInput> ProfileInput::codec = json::reader<profile_input>;
// Profiles are read through read_profile, so make_default fills in missing keys, and written with
// the generated writer.
constinit const json::Codec<Profile> Profile::codec{read_profile, json::writer<profile>.write};

// Only ASCII letters, digits and "-" pass, so an id used as a file name can never contain "/" or
// ".".
bool is_valid_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path profiles_dir(const ProfileStore& store) {
    return store.mock_mode() ? store.mock_dir() / "profiles" : store.paths.profiles_dir;
}

// The id "abc-1" gives "<profiles dir>/abc-1.json"; a bad id is refused before any path is built.
Result<std::filesystem::path> profile_file(const ProfileStore& store, std::string_view id) {
    if (!is_valid_id(id)) return fail(AppError::invalid("bad profile id"));
    return profiles_dir(store) / fmt::format("{}.json", id);
}

Result<Profile> read_profile_file(const std::filesystem::path& path) {
    return json::read_file<Profile>(path, max_profile_bytes);
}

Status save_profile(const ProfileStore& store, const Profile& profile) {
    auto path = TRY(profile_file(store, profile.id));
    // The lock is taken before anything on disk is touched, and store_default_first runs while it
    // is held.
    auto held = TRY(lock_profiles(store));
    TRY(store_default_first(store, held));
    // The predicate tells keep_aside_unreadable whether the file now at the path still reads as a
    // profile.
    TRY(fsutil::keep_aside_unreadable(path,
                                      [](const std::filesystem::path& p) { return read_profile_file(p).has_value(); }));
    return fsutil::write_json_atomic(path, json::to_value(profile), max_profile_bytes, &held.hold());
}

}  // namespace qelm::profiles

namespace qelm::json {

Value Encoder<profiles::BuildVariant>::write(profiles::BuildVariant v) { return profiles::variant_name(v); }

Decoded<profiles::BuildVariant> Decoder<profiles::BuildVariant>::read(const Value& v) {
    using profiles::BuildVariant;
    auto by_name = [](std::string_view name) -> Decoded<BuildVariant> {
        // "fast" and "hookable" are read as vanilla and modded, but writing always uses
        // variant_name, so they are never written.
        if (name == "vanilla" || name == "fast") return BuildVariant::vanilla;
        if (name == "modded" || name == "hookable") return BuildVariant::modded;
        if (name == "auto") return BuildVariant::auto_;
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected one of `fast`, `vanilla`, `hookable`, `modded`, `auto`", name));
    };
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    // The tagged form of a variant without content: {"modded": null}.
    if (v.is_object()) {
        const auto& members = v.get_ref<const Value::object_t&>();
        // Both {} and an object with two keys fail on length.
        if (members.size() != 1) return std::unexpected(std::string("invalid length, expected a single variant key"));
        const auto& [key, content] = *members.begin();
        auto variant = by_name(key);
        if (!variant) return variant;
        // {"modded": null} gives modded, while {"modded": 1} fails as not a unit variant.
        if (!content.is_null()) return std::unexpected(type_error(content, "unit variant"));
        return variant;
    }
    return std::unexpected(type_error(v, "enum BuildVariant"));
}

}  // namespace qelm::json
