/*
 * Finds a user folder by reading the XDG user-dirs file from the config directory and scanning it
 * for lines of the form XDG_<NAME>_DIR="value". Only a value equal to $HOME, starting with $HOME/,
 * or absolute is taken. Any other line, an unterminated quote included, is skipped, and the last
 * accepted line wins.
 */
#include "platform/user_dirs.hpp"

#include <string>

#include "platform/files.hpp"

namespace qelm::user_dirs {

namespace fs = std::filesystem;

std::optional<fs::path> parse_folder(std::string_view text, std::string_view name, const fs::path& home) {
    std::string key = "XDG_" + std::string(name) + "_DIR";
    std::optional<fs::path> found;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        // A longer key that shares this prefix, such as XDG_DOWNLOAD_DIRS, is turned away by the
        // "=" check below.
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() != '=') continue;
        line.remove_prefix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() != '"') continue;
        line.remove_prefix(1);
        // A shell-style double-quoted value: a backslash takes the next character as it is.
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A backslash as the very last character is kept as a plain character.
            if (line[i] == '\\' && i + 1 < line.size()) value.push_back(line[++i]);
            else if (line[i] == '"') {
                closed = true;
                break;
            } else value.push_back(line[i]);
        }
        if (!closed) continue;
        // Example: "$HOME/Downloads" with home /home/u gives /home/u/Downloads, while "~/x" or
        // "Downloads" is skipped.
        if (value == "$HOME") found = home;
        else if (value.starts_with("$HOME/")) found = home / value.substr(6);
        else if (value.starts_with('/')) found = fs::path(value);
        else continue;
        // The last valid line wins, as with shell assignments.
    }
    return found;
}

std::optional<fs::path> folder(const EnvLookup& env, std::string_view name) {
    auto home = env("HOME");
    if (!home || home->empty()) return std::nullopt;
    fs::path config;
    // A relative or empty XDG_CONFIG_HOME is ignored, and ~/.config is used instead.
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') config = *xdg;
    else config = fs::path(*home) / ".config";
    // Any read failure, a missing file included, yields no folder.
    auto text = files::read_file(config / "user-dirs.dirs", files::max_document_bytes, files::Links::follow);
    if (!text) return std::nullopt;
    return parse_folder(*text, name, fs::path(*home));
}

}  // namespace qelm::user_dirs
