#pragma once
// The user's well-known folders as the XDG user-directories file ("user-dirs.dirs")
// names them.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/env.hpp"

namespace qelm::user_dirs {

// The folder configured for a name such as "DOWNLOAD" (the XDG_<NAME>_DIR line) in
// $XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs; none when the file or
// the line is missing or the value is neither under $HOME nor absolute.
std::optional<std::filesystem::path> folder(const EnvLookup& env, std::string_view name);

// The value of one XDG_<NAME>_DIR line from the file's text.
std::optional<std::filesystem::path> parse_folder(std::string_view file_text, std::string_view name,
                                                  const std::filesystem::path& home);

}  // namespace qelm::user_dirs
