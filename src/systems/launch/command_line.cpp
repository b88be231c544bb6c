/*
 * Builds what a started game receives: its argument list from the profile, build and account, and
 * its environment from the launcher's own with the game's variables set or removed. A server
 * address must pass is_host and is_port before it joins the arguments, so it can never be read as
 * an option. Env keeps the inherited entries in their order and moves each variable it sets to the
 * end. merge_release_assets walks a build's asset folders and hands each one to the installer's
 * merge.
 */
#include "systems/launch/command_line.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "records/profiles/input.hpp"
#include "systems/installer/paths.hpp"

namespace qelm::launch {

namespace fs = std::filesystem;

namespace {

// Only 1 to 5 ASCII digits are parsed, so the value cannot overflow and signs or spaces are
// refused first; "080" passes as 80, while "0" and "65536" fail the range check.
bool is_port(std::string_view p) {
    if (p.empty() || p.size() > 5 || !std::ranges::all_of(p, [](char c) { return c >= '0' && c <= '9'; })) return false;
    auto n = text::parse_u64(p);
    return n && *n >= 1 && *n <= 65535;
}

bool is_host(std::string_view h) {
    if (h.empty() || h.front() == '-') return false;
    // A bracketed host needs at least one character inside: "[::1]" passes, "[]" fails the size
    // check.
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        return std::ranges::all_of(h.substr(1, h.size() - 2), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        });
    }
    // The casts keep bytes above 127 from reaching the <cctype> calls as negative values.
    return std::ranges::all_of(h, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

std::string path_text(const fs::path& p) { return text::decode_lossy(p.native()); }

// The environment as an ordered list of "NAME=value" entries.
class Env {
public:
    explicit Env(std::vector<std::string> entries) : entries_(std::move(entries)) {}
    // Removing first keeps each name at most once and moves a reset variable to the end of the
    // list.
    void set(std::string_view name, std::string_view value) {
        remove(name);
        entries_.push_back(fmt::format("{}={}", name, value));
    }
    void remove(std::string_view name) {
        std::erase_if(entries_, [&](const std::string& e) {
            // The byte after the name must be '=', so removing "QELM_JAVA" keeps an entry
            // "QELM_JAVA_HOME=x".
            return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
        });
    }
    // Callable only on an rvalue, as std::move(env).take(), which leaves env without entries.
    std::vector<std::string> take() && { return std::move(entries_); }

private:
    std::vector<std::string> entries_;
};

bool something_at(const fs::path& p) {
    std::error_code ec;
    // The error_code overload reports a failed query instead of throwing; that case counts as
    // nothing there.
    return fs::exists(p, ec);
}

}  // namespace

// An unreadable source ends the call quietly, an iteration error stops the walk, and entries that
// are not folders are skipped.
void merge_release_assets(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e;
        if (!fs::is_directory(it->path(), e)) continue;  // links followed
        std::string name = it->path().filename().string();
        // The third argument is true only for the folders named "minecraft" and "realms"; a failed
        // merge is logged and the loop goes on.
        auto merged = installer::merge_asset_dir(it->path(), target / name, name == "minecraft" || name == "realms");
        if (!merged) log::line("could not merge release assets {}: {}", it->path().string(), merged.error().display());
    }
}

// "[::1]:25565" splits at the first ']' into "[::1]" and ":25565"; without brackets the first ':'
// splits, so "a:b:c" fails because "b:c" is no port.
bool is_server_address(std::string_view text) {
    if (text.empty() || text.front() == '-') return false;
    if (text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = text.substr(close + 1);
        return is_host(text.substr(0, close + 1)) && (rest.empty() || (rest.front() == ':' && is_port(rest.substr(1))));
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return is_host(text);
    return is_host(text.substr(0, colon)) && is_port(text.substr(colon + 1));
}

Result<std::vector<std::string>> game_arguments(const GameArgsInput& in) {
    const auto& p = in.profile;
    const auto& b = in.build;
    std::vector<std::string> args{
        "--username",    std::string(in.account_name),
        "--uuid",        std::string(in.account_uuid),
        "--accessToken", std::string(in.access_token),
        "--version",     b.minecraft_version,
        "--gameDir",     path_text(in.game_dir),
        "--assetsDir",   path_text(in.assets_dir),
        "--assetIndex",  b.asset_index,
        "--width",       std::to_string(p.width),
        "--height",      std::to_string(p.height),
        "--versionType", "qelm-" + b.channel,
    };
    if (p.fullscreen) args.emplace_back("--fullscreen");
    if (p.quick_join) {
        // The game would read a leading "-" as one of its own options.
        if (!is_server_address(*p.quick_join))
            return fail(AppError::invalid(fmt::format("Invalid server address: {}", *p.quick_join)));
        args.emplace_back("--quickPlayMultiplayer");
        args.push_back(*p.quick_join);
    }
    // The profile's extra arguments come after every fixed pair; a split failure is answered
    // instead of the list.
    auto extra = TRY(profiles::split_launch_args(p.extra_args));
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::string_view interface_variant(const profiles::Profile& profile, std::string_view settings_ui_mode) {
    // A profile ui_mode that is set wins even when empty, and an empty mode gives "qelm".
    std::string_view mode = profile.ui_mode ? std::string_view(*profile.ui_mode) : settings_ui_mode;
    return mode == "vanilla" ? "vanilla" : "qelm";
}

std::vector<std::string> game_environment(std::vector<std::string> inherited, const GameEnvInput& in) {
    Env env(std::move(inherited));
    const auto& p = in.profile;
    const auto& b = in.build;
    env.set("QELM_LAUNCHER", launcher_version);
    env.set("QELM_VANILLA_RESOURCES", b.resources_dir.native());
    // Without memory_mb, an inherited QELM_MAX_MEMORY_MB is left as it was.
    if (p.memory_mb) env.set("QELM_MAX_MEMORY_MB", std::to_string(*p.memory_mb));
    env.set("QELM_API_BASE", in.api_base);
    // A code in the launcher's own environment is never the game's.
    env.remove("QELM_HANDOFF_CODE");
    if (in.handoff)
        if (auto code = in.handoff()) env.set("QELM_HANDOFF_CODE", *code);
    if (p.build_variant != profiles::BuildVariant::modded) env.set("QELM_NO_MODS", "1");
    env.set("QELM_UI", interface_variant(p, in.settings_ui_mode));
    // Both are removed first so an inherited value does not outlive a build file that is absent.
    env.remove("QELM_JAVA");
    env.remove("QELM_SERVER_JAR");
    if (b.java && something_at(*b.java)) env.set("QELM_JAVA", b.java->native());
    if (b.server_jar && something_at(*b.server_jar)) env.set("QELM_SERVER_JAR", b.server_jar->native());
    // Applied last, the profile's own variables override every one set above, QELM_UI included.
    for (const auto& [name, value] : p.env) env.set(name, value);
    return std::move(env).take();
}

}  // namespace qelm::launch
