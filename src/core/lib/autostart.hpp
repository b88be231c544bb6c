#pragma once
// Start at login: an XDG autostart entry that starts the launcher with "--minimized", and
// nothing once the launcher is gone.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/error.hpp"

namespace qelm::lib {

// XDG_CONFIG_HOME/autostart when that is an absolute path, else HOME/.config/autostart
// (HOME from the user database when unset); none without either.
std::optional<std::filesystem::path> autostart_dir(const char* xdg_config_home, const char* home);
// The launcher's entry for this process's environment: ".../autostart/org.qelm.launcher.desktop".
std::optional<std::filesystem::path> autostart_entry_path(const EnvLookup& env);

// One argument of an Exec line, quoted where the desktop-entry rules ask for it
// ("%" doubled, reserved characters inside double quotes with ", `, $ and \ escaped).
std::string quote_exec_arg(std::string_view arg);
// A value as a desktop-entry string (\\, \n, \t, \r escaped).
std::string escape_entry_value(std::string_view value);
// The whole entry for a program: it starts `program` with "--minimized", and only while
// `program` is there (TryExec).
std::string autostart_entry_text(const std::filesystem::path& program);

// The entry's operations on a given entry file.
Result<bool> autostart_enabled(const std::filesystem::path& entry);
Status autostart_enable(const std::filesystem::path& entry, const std::filesystem::path& program);
Status autostart_disable(const std::filesystem::path& entry);
// Makes the entry match `wanted`; every failure is dropped. A failed query counts as the
// opposite of `wanted`, so that the entry is written or removed anyway.
void apply_autostart(const std::filesystem::path& entry, const std::filesystem::path& program, bool wanted);

// The same for this process: its environment's entry, for the launcher's command.
void apply_autostart(const EnvLookup& env, bool wanted);

}  // namespace qelm::lib
