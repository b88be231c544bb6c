#pragma once
// Start at login: an XDG autostart entry that starts the launcher with "--minimized".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qelm::lib {

// $XDG_CONFIG_HOME/autostart (when that is an absolute path), else ~/.config/autostart.
std::optional<std::filesystem::path> autostart_dir();
// The launcher's entry in it: "org.qelm.launcher.desktop".
std::optional<std::filesystem::path> autostart_entry_path();

// One argument of an Exec line, quoted where the desktop-entry rules ask for it
// ("%" doubled, reserved characters inside double quotes with ", `, $ and \ escaped).
std::string quote_exec_arg(std::string_view arg);
// A value as a desktop-entry string (\\, \n, \t, \r escaped).
std::string escape_entry_value(std::string_view value);
// The whole entry for a program.
std::string autostart_entry_text(const std::filesystem::path& program);

Result<bool> autostart_enabled();
Status autostart_enable();   // for the program a restart would start
Status autostart_disable();

// Makes the login entry match `wanted`; every failure is dropped. A failed query counts as
// the opposite of `wanted`, so that the entry is written or removed anyway.
void apply_autostart(bool wanted);

}  // namespace qelm::lib
