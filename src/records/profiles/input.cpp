/*
 * Checks and normalizes what the player enters for a profile. validate_input runs its checks in a
 * fixed order and returns the first refusal. apply_input then trims the name, turns blank optional
 * texts into none and copies the input over the profile's input part. split_launch_args runs
 * during validation, so unbalanced quotes are refused before anything is saved.
 */
#include "records/profiles/input.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace qelm::profiles {

// Checked byte by byte in ASCII: "1.20.4" and "24w14a" pass, while "1.20 4" fails on its space.
bool is_valid_minecraft_version(std::string_view v) {
    // The version names a folder of its own: "." and ".." would name another.
    if (v.empty() || v.size() > 64 || v == "." || v == "..") return false;
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_known_channel(std::string_view c) { return c == "stable" || c == "beta"; }

Status validate_input(const ProfileInput& in) {
    auto refuse = [](std::string m) { return fail(AppError::invalid(std::move(m))); };
    // The auto variant is refused, so a saved input is always vanilla or modded.
    if (in.build_variant == BuildVariant::auto_) return refuse("Choose Vanilla or Modded");
    std::string_view name = text::trim(in.name);
    // Length counts Unicode scalars after trimming, so 48 multi-byte characters pass even though
    // they take more than 48 bytes.
    if (name.empty() || text::scalar_count(name) > 48) return refuse("Profile name must be 1-48 characters");
    if (in.ui_mode && *in.ui_mode != "vanilla" && *in.ui_mode != "qelm") return refuse("Unknown interface");
    if (!is_known_channel(in.channel)) return refuse("Unknown build channel");
    if (in.minecraft_version && !is_valid_minecraft_version(*in.minecraft_version))
        return refuse("Invalid Minecraft version");
    // The bounds are inclusive, from 320x240 up to 7680x4320.
    if (in.width < 320 || in.width > 7680 || in.height < 240 || in.height > 4320)
        return refuse("Resolution out of range");
    if (in.memory_mb && (*in.memory_mb < 512 || *in.memory_mb > 65536))
        return refuse("Memory must be between 512 MB and 64 GB");
    for (const auto& [key, value] : in.env) {
        // Only names are checked: "=" would split a NAME=value pair and NUL would end it early.
        // Values may hold anything.
        if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos)
            return refuse(fmt::format("Invalid environment variable name: {}", key));
    }
    // A blank game_dir passes, because apply_input turns it into none.
    if (in.game_dir && !text::trim(*in.game_dir).empty() && !in.game_dir->starts_with('/'))
        return refuse("Game directory must be an absolute path");
    // The split arguments are dropped here; only the unclosed-quote errors matter.
    TRY(split_launch_args(in.extra_args));
    return {};
}

void apply_input(ProfileInput in, Profile& p) {
    auto unless_blank = [](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s || text::trim(*s).empty()) return std::nullopt;
        return s;
    };
    in.name = std::string(text::trim(in.name));
    in.minecraft_version = unless_blank(in.minecraft_version);
    in.game_dir = unless_blank(in.game_dir);
    // quick_join alone is trimmed; the other optional texts keep their surrounding white space
    // when they are not blank.
    if (in.quick_join) in.quick_join = unless_blank(std::string(text::trim(*in.quick_join)));
    static_cast<ProfileInput&>(p) = std::move(in);
}

// `started` records that a word exists even when it is empty, so "\"\"" yields one empty argument
// while runs of white space yield none. Quoted and bare parts join: ab"c d" gives "abc d".
Result<std::vector<std::string>> split_launch_args(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    bool started = false;
    std::size_t i = 0;
    // Appends the character at `i` unchanged and moves past it.
    auto take = [&] {
        auto sc = text::scalar_at(s, i);
        cur.append(s.substr(i, sc.len));
        i += sc.len;
    };
    while (i < s.size()) {
        auto sc = text::scalar_at(s, i);
        // Invalid UTF-8 never counts as white space and becomes part of the word.
        if (sc.valid && text::is_white_space(sc.cp)) {
            if (started) {
                out.push_back(std::move(cur));
                cur.clear();
                started = false;
            }
            i += sc.len;
        } else if (s[i] == '"') {
            ++i;
            for (;;) {
                if (i >= s.size()) return fail(AppError::invalid("Unclosed \" in launch arguments"));
                if (s[i] == '"') break;
                // Inside double quotes only \" is an escape: the text "a\"b" in quotes gives a"b.
                if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
                    cur.push_back('"');
                    i += 2;
                    continue;
                }
                take();  // a lone backslash stays, and the next character is read on its own
            }
            ++i;
            started = true;
        } else if (s[i] == '\'') {
            // Single quotes have no escapes: everything up to the next ' is taken byte for byte.
            auto close = s.find('\'', i + 1);
            if (close == std::string_view::npos) return fail(AppError::invalid("Unclosed ' in launch arguments"));
            cur.append(s.substr(i + 1, close - i - 1));
            i = close + 1;
            started = true;
        } else {
            take();
            started = true;
        }
    }
    if (started) out.push_back(std::move(cur));
    return out;
}

}  // namespace qelm::profiles
