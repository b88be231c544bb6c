/*
 * Chooses and records the launcher's data folder, and answers the questions the data-folder
 * commands share. resolve_data_paths finds the data home, makes the application folder in it and
 * reads the pointer file there. It takes the data root from the pointer's absolute folder when
 * there is one. Otherwise it uses an earlier installation in the application folder, a writable
 * portable folder beside the executable, or the application folder itself, and then records that
 * choice in the pointer. check_data_root later rereads the same pointer to see whether a move has
 * switched it. free_space runs df through run_capture and reads the available column with
 * parse_available_kib.
 */
#include "records/datadir/location.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "core/build_config.hpp"
#include "core/lib/process_start.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "records/datadir/folder.hpp"
#include "records/fsutil/fsutil.hpp"

// The process environment, handed unchanged to the program run_capture starts.
extern char** environ;

namespace qelm::datadir {
namespace {

// The most the pointer file holds: its reader's cap, which its writer keeps to.
constexpr std::uint64_t max_location_bytes = fsutil::max_small_document_bytes;

// An existing folder is no error; a failure names the folder.
Status create_all(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(AppError::from_io(ec, dir.native()));
    return {};
}

struct DataLocation {
    std::string path;

    static const json::Reader<DataLocation> codec;
};

// One description serves both the reader (codec) and write_location, so both agree on the single
// required "path" key.
constexpr auto data_location = json::describe<DataLocation>({"DataLocation"}, json::req("path", &DataLocation::path));
constinit const json::Reader<DataLocation> DataLocation::codec = json::reader<data_location>;

// What the pointer file says: nothing (no file), an absolute folder, or damage (anything
// else that is there), with the folder text when one could be read.
struct Pointer {
    bool present = false;
    std::optional<fs::path> target;
    std::optional<std::string> named;
};

// lstat counts a link at the name as present, even a dangling one. Unreadable JSON gives present
// with neither field. A relative or empty path gives named without target: {"path":"data"} yields
// named "data" and no target.
Pointer read_pointer(const fs::path& file) {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) return {};
    Pointer p{.present = true};
    auto loc = json::read_file<DataLocation>(file, max_location_bytes);
    if (!loc) return p;
    p.named = loc->path;
    if (!loc->path.empty() && loc->path.front() == '/') p.target = fs::path(loc->path);
    return p;
}

// An earlier installation that kept its data in the application folder.
bool has_existing_install(const fs::path& app_dir) {
    std::error_code ec;
    // installed.json or a non-empty builds folder counts as an installation; an empty or
    // unlistable builds folder does not.
    if (fs::is_regular_file(app_dir / "installed.json", ec)) return true;
    fs::directory_iterator it(app_dir / "builds", ec);
    return !ec && it != fs::directory_iterator();
}

fs::path portable_or(const LocateInput& in, const fs::path& app_dir) {
    // With no executable path, or one with no parent (a bare root), there is no folder to be
    // portable in.
    if (!in.exe || !in.exe->has_parent_path() || in.exe->parent_path() == *in.exe) return app_dir;
    fs::path exe_dir = in.exe->parent_path();
    if (is_protected_location(exe_dir, in.env)) return app_dir;
    fs::path portable = exe_dir / portable_folder;
    std::error_code ec;
    // Taken before the probe, which creates the folder, so only a folder this call made is
    // removed. rmdir leaves a folder that is not empty.
    bool existed = fs::exists(portable, ec) && !ec;
    if (probe_writable(portable)) return portable;
    if (!existed) ::rmdir(portable.c_str());
    return app_dir;
}

std::optional<fs::path> default_passwd_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 when there is no limit; 16384 bytes is used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
        *found->pw_dir == '\0')
        return std::nullopt;
    return fs::path(found->pw_dir);
}

// Runs a program with an argument vector (never a shell) and collects its standard output.
std::optional<std::string> run_capture(const std::vector<std::string>& args) {
    int fds[2];
    // Both ends are close-on-exec; dup2 gives the child a stdout without that flag, so only stdout
    // reaches the program.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // exec takes char* const*; the strings in args outlive the spawn.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks argv[0] up in PATH, as free_space's default "df" needs.
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // Reaps the child. The output is returned whatever its exit status.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return out;
}

// Skips df's header line and reads the fourth field of the next line as KiB. For "/dev/sda1 100 40
// 60 40% /" that field is "60", giving 61440 bytes.
std::optional<std::uint64_t> parse_available_kib(std::string_view out) {
    auto first_nl = out.find('\n');
    if (first_nl == std::string_view::npos) return std::nullopt;
    std::string_view rest = out.substr(first_nl + 1);
    if (rest.empty()) return std::nullopt;
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = text::split_whitespace(line);
    if (fields.size() < 4) return std::nullopt;
    std::string_view f = fields[3];
    if (f.starts_with('+')) f.remove_prefix(1);
    if (f.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), n);
    if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
    // The multiply by 1024 would wrap above this.
    if (n > UINT64_MAX / 1024) return std::nullopt;
    return n * 1024;
}

}  // namespace

// The builds, assets, versions and cache folders follow the data root. The profiles and instances
// folders stay in the application folder, and the default game folder stays in the data home.
DataPaths DataPaths::build(const fs::path& app_dir, const fs::path& data_root, const fs::path& data_home) {
    return DataPaths{
        .app_dir = app_dir,
        .data_root = data_root,
        .builds_dir = data_root / "builds",
        .assets_dir = data_root / "shared" / "assets",
        .versions_dir = data_root / "shared" / "versions",
        .profiles_dir = app_dir / "profiles",
        .instances_dir = app_dir / "instances",
        .cache_dir = data_root / "cache",
        .default_game_dir = data_home / ".qelmclient",
    };
}

LocateInput LocateInput::from_process() {
    LocateInput in;
    in.env = env::process();
    in.exe = lib::start_info().executable;
    // Stored, not called; data_home asks it only when HOME is unset or empty.
    in.passwd_home = default_passwd_home;
    return in;
}

Result<fs::path> data_home(const LocateInput& in) {
    // A relative XDG_DATA_HOME is ignored. With XDG_DATA_HOME="rel" and HOME="/home/u" the result
    // is /home/u/.local/share.
    if (auto xdg = in.env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return fs::path(*xdg);
    std::optional<fs::path> home;
    if (auto h = in.env("HOME"); h && !h->empty()) home = fs::path(*h);
    else if (in.passwd_home) home = in.passwd_home();
    if (!home) return fail(AppError::internal("no user data directory"));
    return *home / ".local" / "share";
}

Result<DataPaths> resolve_data_paths(const LocateInput& in) {
    fs::path home = TRY(data_home(in));
    fs::path app_dir = home / build::app_id;
    TRY(create_all(app_dir));

    fs::path root;
    fs::path pointer = app_dir / location_file;
    Pointer named = read_pointer(pointer);
    if (named.target) {
        // A named folder is never rewritten here, even when it cannot be made this time.
        root = create_all(*named.target) ? *named.target : app_dir;
    } else {
        // No absolute folder was named, either because there is no file or because it is damaged
        // or relative.
        root = has_existing_install(app_dir) ? app_dir : portable_or(in, app_dir);
        // A damaged pointer is kept, and said, so a player whose data folder it named can find it;
        // so is a folder standing at its name, which no pointer could be written over.
        if (named.present) {
            auto aside = fsutil::move_aside(pointer, fsutil::Folders::move);
            fmt::print(stderr,
                       "data_location.json could not be used and is kept as \"{}\"; it named {}; the data folder is "
                       "now \"{}\"\n",
                       aside && *aside ? text::decode_lossy((*aside)->native()) : std::string("(not kept)"),
                       named.named ? fmt::format("\"{}\"", *named.named) : std::string("no readable folder"),
                       text::decode_lossy(root.native()));
        }
        (void)write_location(pointer, root);
    }

    DataPaths paths = DataPaths::build(app_dir, root, home);
    // The root is created before claim_folders registers it and before make_folders creates the
    // subfolders below the registered roots. finish_interrupted_move runs only once all of them
    // exist.
    TRY(create_all(root));
    claim_folders(paths);
    for (const fs::path* dir : {&paths.builds_dir, &paths.assets_dir, &paths.versions_dir, &paths.profiles_dir,
                                &paths.instances_dir, &paths.cache_dir})
        TRY(files::make_folders(*dir));
    finish_interrupted_move(paths.data_root, paths.app_dir);
    return paths;
}

void claim_folders(const DataPaths& paths) {
    // Everything the launcher keeps below these two is reached from them, never through a link.
    files::add_own_root(paths.app_dir);
    files::add_own_root(paths.data_root);
    files::add_player_folder(paths.instances_dir);
    files::add_player_folder(paths.app_dir / "mock" / "instances");  // the mock mode's game folders
}

Status write_location(const fs::path& file, const fs::path& root) {
    // The pointer is JSON text, so a root whose bytes are not UTF-8 cannot be recorded and is
    // refused before anything is written.
    if (!text::is_valid_utf8(root.native())) return fail(AppError::from_json("path contains invalid UTF-8 characters"));
    return fsutil::write_json_atomic(file, data_location.write({root.native()}), max_location_bytes);
}

bool same_folder(const fs::path& a, const fs::path& b) {
    auto comparable = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        // "/a/b/" normalizes to an empty filename, so its parent "/a/b" is compared. "/" is kept
        // as is. "/a/./b/" and "/a/b" then match.
        return n.has_filename() || n == n.root_path() ? n : n.parent_path();
    };
    return comparable(a) == comparable(b);
}

Status check_data_root(const DataPaths& paths) {
    const fs::path file = paths.app_dir / location_file;
    const Pointer named = read_pointer(file);
    if (!named.target)
        return fail(AppError::io(file.native() + ": the data folder's location cannot be read - restart the launcher"));
    if (same_folder(*named.target, paths.data_root)) return {};
    // A start that could not make the named folder runs on the application folder and leaves
    // the pointer as it is; while that folder is still not there, the next start does the same.
    struct stat st;
    // The fallback is accepted only when this run is on the application folder and the named
    // target is missing or not a folder; stat follows links here.
    if (same_folder(paths.data_root, paths.app_dir) &&
        (::stat(named.target->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return {};
    return fail(AppError::conflict("The data folder was moved - restart the launcher"));
}

AppError move_under_way() { return AppError::conflict("The data folder is already being moved"); }

bool probe_writable(const fs::path& dir) {
    if (!create_all(dir)) return false;
    fs::path probe = dir / probe_file;
    // The write decides the result; the probe file is removed whether or not it was written.
    bool ok = fsutil::write_file(probe, "ok").has_value();
    ::unlink(probe.c_str());
    return ok;
}

// "C:/Program Files/" becomes "c:\program files".
std::string normalize_for_compare(const fs::path& p) {
    std::string s = text::decode_lossy(p.native());
    for (char& c : s)
        if (c == '/') c = '\\';
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return text::to_lower(s);
}

bool is_protected_location(const fs::path& p, const EnvLookup& env) {
    std::string path = normalize_for_compare(p);
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "SystemRoot"}) {
        auto raw = env(name);
        if (!raw) continue;
        std::string v = normalize_for_compare(fs::path(*raw));
        if (v.empty()) continue;
        // The match counts only at a separator: "c:\program files\x" is protected, "c:\program
        // files2" is not.
        if (path == v || (path.starts_with(v) && path.size() > v.size() && path[v.size()] == '\\')) return true;
    }
    return false;
}

std::optional<std::uint64_t> free_space(const fs::path& p, const char* df) {
    fs::path at = p;
    // Climbs to the nearest existing ancestor, since df needs a path that exists. Returns none
    // once the parent stops changing or is empty.
    for (;;) {
        struct stat st;
        if (::stat(at.c_str(), &st) == 0) break;
        fs::path parent = at.parent_path();
        if (parent.empty() || parent == at) return std::nullopt;
        at = parent;
    }
    // -P gives df's fixed one-line-per-file-system layout and -k gives KiB, which
    // parse_available_kib relies on.
    auto out = run_capture({df, "-Pk", at.native()});
    if (!out) return std::nullopt;
    return parse_available_kib(text::decode_lossy(*out));
}

}  // namespace qelm::datadir
