/*
 * Manages the launcher's XDG autostart desktop entry. The directory comes from XDG_CONFIG_HOME or
 * the home directory. The entry's Exec line is quoted for desktop-entry rules and then escaped as
 * a string value. Enabling writes a temporary file and renames it over the entry, disabling
 * removes it, and apply_autostart brings the entry in line with a wanted setting.
 */
#include "lib/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/build_config.hpp"
#include "lib/process_start.hpp"

namespace qelm::lib {

namespace fs = std::filesystem;

namespace {

// HOME is used only when it is absolute; otherwise the passwd entry's directory is used, again
// only when absolute.
std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir);
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> autostart_dir() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "autostart";
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".config" / "autostart";
}

std::optional<fs::path> autostart_entry_path() {
    auto dir = autostart_dir();
    if (!dir) return std::nullopt;
    return *dir / (std::string(build::app_id) + ".desktop");
}

// "a%b" gives "a%%b". "/opt/my app" gives "\"/opt/my app\"". An empty argument gives "\"\"",
// because it must still count as an argument.
std::string quote_exec_arg(std::string_view arg) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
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

// This runs after quoting, so a quote escaped as \" is stored as \\" and reads back as \".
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
    std::string exec = quote_exec_arg(program.string()) + " --minimized";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Qelm Client\n"
           "Comment=Qelm Client launcher\n"
           "Exec=" +
           escape_entry_value(exec) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// A missing entry is false, not an error; any other filesystem error fails. A directory at the
// path counts as absent.
Result<bool> autostart_enabled() {
    auto path = autostart_entry_path();
    if (!path) return fail(AppError::internal("no user config directory"));
    std::error_code ec;
    bool exists = fs::is_regular_file(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::from_io(ec));
    return exists;
}

Status autostart_enable() {
    auto path = autostart_entry_path();
    if (!path) return fail(AppError::internal("no user config directory"));
    auto program = launcher_program();
    if (!program) return fail(AppError::internal("the launcher's own executable is unknown"));
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(AppError::from_io(ec));
    fs::path tmp = *path;
    tmp += ".tmp";
    {
        // Writing to a temporary file and renaming keeps a reader from ever seeing half an entry.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << autostart_entry_text(*program);
        out.flush();
        if (!out) return fail(AppError::io("cannot write " + tmp.string()));
    }
    fs::rename(tmp, *path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail(AppError::io("cannot write " + path->string()));
    }
    return {};
}

Status autostart_disable() {
    auto path = autostart_entry_path();
    if (!path) return fail(AppError::internal("no user config directory"));
    std::error_code ec;
    // Removing an absent file is no error, so disabling twice succeeds.
    fs::remove(*path, ec);
    if (ec) return fail(AppError::from_io(ec));
    return {};
}

void apply_autostart(bool wanted) {
    auto current = autostart_enabled();
    // When the query fails, on is set to !wanted, so the matching enable or disable always runs.
    // Its result is dropped.
    bool on = current ? *current : !wanted;
    if (wanted && !on) (void)autostart_enable();
    else if (!wanted && on) (void)autostart_disable();
}

}  // namespace qelm::lib
