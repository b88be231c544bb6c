/*
 * Converts profiles to and from JSON and maps profile ids to files in the store.
 * `ProfileInput::from_json` and `Profile::from_json` bind the same fourteen input keys through
 * `input_fields`, the profile adding "id" before them and "created_at" and "last_played" after.
 * `to_json` writes those seventeen keys back in the same order. An id must pass `is_valid_id`
 * before it becomes a file name, so `profile_file`, and through it `save_profile`, refuse any
 * other id. The build-variant decoder accepts more spellings than `variant_name` writes.
 */
#include "profiles/profile.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "fsutil/fsutil.hpp"

namespace qelm::profiles {

// The final return covers a value outside the three enumerators, such as one made by a cast, so
// the function still answers a name.
std::string_view variant_name(BuildVariant v) {
    switch (v) {
        case BuildVariant::vanilla: return "vanilla";
        case BuildVariant::modded: return "modded";
        case BuildVariant::auto_: return "auto";
    }
    return "vanilla";
}

// `from_json` decodes into a record made here, so `created_at` holds the current time before the
// document is read.
Profile Profile::make_default() {
    Profile p;
    p.created_at = fsutil::now_unix();
    return p;
}

namespace {

// The input's keys in their order, shared by both records.
std::array<json::Field, 14> input_fields(ProfileInput& in) {
    using json::def, json::opt;
    // Each field is bound to a member of `in`, so decoding through the array writes straight into
    // `in`, and the array is only usable while `in` lives.
    return {def("name", in.name), def("icon", in.icon), def("channel", in.channel),
            opt("minecraft_version", in.minecraft_version), opt("game_dir", in.game_dir),
            def("build_variant", in.build_variant), def("width", in.width), def("height", in.height),
            def("fullscreen", in.fullscreen), def("extra_args", in.extra_args), def("env", in.env),
            opt("memory_mb", in.memory_mb), opt("quick_join", in.quick_join), opt("ui_mode", in.ui_mode)};
}

}  // namespace

json::Decoded<ProfileInput> ProfileInput::from_json(const json::Value& v) {
    ProfileInput in;
    auto fs = input_fields(in);
    // A decoding failure is passed on as it is; on success `in` already holds the values through
    // the bound fields.
    TRY(json::fields(v, {"ProfileInput", true}, fs));
    return in;
}

json::Decoded<Profile> Profile::from_json(const json::Value& v) {
    Profile p = make_default();
    // The key order is "id", the fourteen input keys, "created_at", then "last_played", the same
    // order `to_json` writes; `p` binds to `input_fields` as its `ProfileInput` part.
    std::vector<json::Field> fs{json::def("id", p.id)};
    for (const auto& f : input_fields(p)) fs.push_back(f);
    fs.push_back(json::def("created_at", p.created_at));
    fs.push_back(json::opt("last_played", p.last_played));
    TRY(json::fields(v, {"Profile", true}, fs));
    return p;
}

json::Value Profile::to_json() const {
    json::Value env_obj = json::Value::object();
    for (const auto& [k, val] : env) env_obj[k] = val;  // std::map walks in byte order
    json::Value o = json::Value::object();
    o["id"] = id;
    o["name"] = name;
    o["icon"] = icon;
    o["channel"] = channel;
    o["minecraft_version"] = json::optional_value(minecraft_version);
    o["game_dir"] = json::optional_value(game_dir);
    // Written by name, so a stored "fast" or "hookable" is read as vanilla or modded and comes
    // back as "vanilla" or "modded".
    o["build_variant"] = variant_name(build_variant);
    o["width"] = width;
    o["height"] = height;
    o["fullscreen"] = fullscreen;
    o["extra_args"] = extra_args;
    o["env"] = std::move(env_obj);
    o["memory_mb"] = json::optional_value(memory_mb);
    o["quick_join"] = json::optional_value(quick_join);
    o["ui_mode"] = json::optional_value(ui_mode);
    o["created_at"] = created_at;
    o["last_played"] = json::optional_value(last_played);
    return o;
}

// Only ASCII letters, digits and "-" pass, and an empty id fails: "abc-1" passes, while "../x"
// fails at its first character and "a b" fails at the space.
bool is_valid_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path profiles_dir(const ProfileStore& store) {
    // In mock mode profiles live in the "profiles" folder under the mock directory; otherwise they
    // live in the configured profiles path.
    return store.mock() ? store.mock_dir() / "profiles" : store.paths.profiles_dir;
}

Result<std::filesystem::path> profile_file(const ProfileStore& store, std::string_view id) {
    // A bad id fails before any path is built; id "abc-1" gives "<dir>/abc-1.json".
    if (!is_valid_id(id)) return fail(AppError::invalid("bad profile id"));
    return profiles_dir(store) / fmt::format("{}.json", id);
}

Result<Profile> read_profile_file(const std::filesystem::path& path) {
    std::string text = TRY(fsutil::read_file(path));
    return json::read_text<Profile>(text);
}

Status save_profile(const ProfileStore& store, const Profile& profile) {
    // An invalid id stops the save before anything is written.
    auto path = TRY(profile_file(store, profile.id));
    return fsutil::write_json_atomic(path, profile.to_json());
}

}  // namespace qelm::profiles

namespace qelm::json {

// Accepts a plain string, or an object with exactly one key naming the variant and null content:
// "fast" gives vanilla, {"hookable": null} gives modded, {"modded": 1} is a unit-variant type
// error, and {} or two keys is a length error.
Decoded<profiles::BuildVariant> Decoder<profiles::BuildVariant>::read(const Value& v) {
    using profiles::BuildVariant;
    auto by_name = [](std::string_view name) -> Decoded<BuildVariant> {
        if (name == "vanilla" || name == "fast") return BuildVariant::vanilla;
        if (name == "modded" || name == "hookable") return BuildVariant::modded;
        if (name == "auto") return BuildVariant::auto_;
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected one of `fast`, `vanilla`, `hookable`, `modded`, `auto`", name));
    };
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    // The tagged form of a variant without content: {"modded": null}.
    if (v.is_object()) {
        const auto& members = v.get_ref<const Value::object_t&>();
        if (members.size() != 1) return std::unexpected(std::string("invalid length, expected a single variant key"));
        const auto& [key, content] = *members.begin();
        auto variant = by_name(key);
        // An unknown key name fails here with the same message as an unknown plain string.
        if (!variant) return variant;
        if (!content.is_null()) return std::unexpected(type_error(content, "unit variant"));
        return variant;
    }
    return std::unexpected(type_error(v, "enum BuildVariant"));
}

}  // namespace qelm::json
