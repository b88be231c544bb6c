/*
 * Builds and keeps up to date the login entry that starts the launcher. autostart_dir and
 * autostart_entry_path find the entry file from the environment. quote_exec_arg and
 * escape_entry_value turn a path into desktop-entry values, and autostart_entry_text puts the file
 * together. autostart_enabled, autostart_enable and autostart_disable read, write and remove that
 * file. apply_autostart compares what is there with what is wanted and calls at most one of them,
 * dropping every error.
 */
#include "core/lib/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include "core/build_config.hpp"
#include "core/lib/process_start.hpp"
#include "platform/files.hpp"

namespace qelm::lib {

namespace fs = std::filesystem;

std::optional<fs::path> autostart_dir(const char* xdg_config_home, const char* home) {
    // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls through, so
    // XDG_CONFIG_HOME="cfg" with HOME=/home/a gives /home/a/.config/autostart.
    if (xdg_config_home && *xdg_config_home == '/') return fs::path(xdg_config_home) / "autostart";
    if (!(home && *home == '/')) {
        const passwd* pw = getpwuid(getuid());
        home = pw && pw->pw_dir && *pw->pw_dir == '/' ? pw->pw_dir : nullptr;
    }
    if (!home) return std::nullopt;
    return fs::path(home) / ".config" / "autostart";
}

std::optional<fs::path> autostart_entry_path(const EnvLookup& env) {
    auto xdg = env("XDG_CONFIG_HOME"), home = env("HOME");
    auto dir = autostart_dir(xdg ? xdg->c_str() : nullptr, home ? home->c_str() : nullptr);
    if (!dir) return std::nullopt;
    return *dir / (std::string(build::app_id) + ".desktop");
}

std::string quote_exec_arg(std::string_view arg) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // Quotes are added only for an empty argument or one with a reserved character, but "%" is
    // doubled either way: /opt/a b/50% becomes /opt/a b/50%% inside double quotes, and plain 50%
    // becomes 50%% unquoted.
    bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

std::string escape_entry_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string autostart_entry_text(const fs::path& program) {
    // The Exec value is escaped after quoting, so the backslash quote_exec_arg puts before a "$"
    // is itself doubled, leaving two backslashes before it in the file.
    std::string exec = quote_exec_arg(program.string()) + " --minimized";
    // TryExec is a plain string, not a command line: escaped, never quoted. A desktop skips an
    // entry whose TryExec names no program, so a removed launcher starts nothing at login.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Qelm Client\n"
           "Comment=Qelm Client launcher\n"
           "TryExec=" +
           escape_entry_value(program.string()) +
           "\n"
           "Exec=" +
           escape_entry_value(exec) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> autostart_enabled(const fs::path& entry) {
    std::error_code ec;
    auto st = fs::status(entry, ec);
    // A missing entry is not a failure: its status is not_found, which is_regular_file answers as
    // false, and a folder at that path reads as false too.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::from_io(ec, entry.native()));
    return fs::is_regular_file(st);
}

Status autostart_enable(const fs::path& entry, const fs::path& program) {
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return fail(AppError::from_io(ec, entry.parent_path().native()));
    // The text goes into a file beside the entry and is then renamed over it, so the entry is
    // replaced in one step and never read half-written.
    fs::path tmp = entry;
    tmp += ".tmp";
    if (!files::write_file(tmp, autostart_entry_text(program)))
        return fail(AppError::io("cannot write " + tmp.string()));
    fs::rename(tmp, entry, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(AppError::from_io(ec, entry.native()));
    }
    return {};
}

Status autostart_disable(const fs::path& entry) {
    std::error_code ec;
    fs::remove(entry, ec);
    if (ec) return fail(AppError::from_io(ec, entry.native()));
    return {};
}

void apply_autostart(const fs::path& entry, const fs::path& program, bool wanted) {
    auto current = autostart_enabled(entry);
    // Only a change calls enable or disable: wanted=true with a regular file already there does
    // nothing, and the existing entry keeps the program it names.
    bool on = current ? *current : !wanted;
    if (wanted && !on) (void)autostart_enable(entry, program);
    else if (!wanted && on) (void)autostart_disable(entry);
}

void apply_autostart(const EnvLookup& env, bool wanted) {
    auto entry = autostart_entry_path(env);
    auto program = launcher_command();
    // Disabling needs no program, so only enabling gives up when no launcher command is known; the
    // empty path passed for a disable is never used.
    if (!entry || (wanted && !program)) return;
    apply_autostart(*entry, program.value_or(fs::path()), wanted);
}

}  // namespace qelm::lib
