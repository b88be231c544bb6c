/*
 * Records once per process where the running program came from, and from that record derives the
 * paths a restart, an update or a login entry needs. record_start fills the single StartInfo
 * behind info() under a once flag: first the resolved executable, then the AppImage checked
 * against it, then the arguments, then the identity of the launcher's file. launcher_program,
 * launcher_command and package_names_repository read that record, so before record_start runs they
 * see it empty. spawn_detached starts the chosen file with POSIX spawn.
 */
#include "core/lib/process_start.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/log.hpp"

extern char** environ;

namespace qelm::lib {

namespace {

// A function-local static, so the record exists before any caller reads it; it stays empty until
// record_start fills it.
StartInfo& info() {
    static StartInfo i;
    return i;
}

std::once_flag recorded;

std::optional<std::filesystem::path> read_executable() {
    std::error_code ec;
    auto named = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || named.empty()) return std::nullopt;
    struct stat running {};
    // stat on /proc/self/exe reaches the running file even after its name was removed; only when
    // that stat fails is the link's text taken unchecked.
    if (::stat("/proc/self/exe", &running) != 0) return named;
    return executable_path(named, running.st_dev, running.st_ino);
}

// <prefix> of a program installed as <prefix>/lib/<name>/<name>.
std::optional<std::filesystem::path> installed_prefix(const std::filesystem::path& program) {
    // For /usr/lib/app/app the folder is /usr/lib/app, whose name matches the file's and whose
    // parent is lib, giving /usr; /usr/bin/app gives none.
    const std::filesystem::path folder = program.parent_path();
    if (program.filename().empty() || folder.filename() != program.filename() ||
        folder.parent_path().filename() != "lib")
        return std::nullopt;
    return folder.parent_path().parent_path();
}

bool regular_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<std::filesystem::path> executable_path(const std::filesystem::path& named, dev_t device, ino_t inode) {
    constexpr std::string_view mark = " (deleted)";
    struct stat there {};
    if (::stat(named.c_str(), &there) == 0 && there.st_dev == device && there.st_ino == inode) return named;
    const std::string& text = named.native();
    if (!text.ends_with(mark)) return named;
    // "/opt/app/run (deleted)" becomes "/opt/app/run", and that path is kept only when something
    // stands there now.
    std::filesystem::path own = text.substr(0, text.size() - mark.size());
    if (::stat(own.c_str(), &there) != 0) return std::nullopt;
    return own;
}

std::optional<std::filesystem::path> own_appimage(const char* appimage, const char* appdir,
                                                  const std::optional<std::filesystem::path>& executable) {
    if (!appimage || !*appimage || !appdir || !*appdir || !executable) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path mount = std::filesystem::canonical(appdir, ec);
    if (ec) return std::nullopt;
    // The paths are compared component by component: the whole mount must prefix the executable
    // and at least one component must follow. So /tmp/m/usr/bin/app lies beneath /tmp/m, while
    // /tmp/m itself and /tmp/mx/app do not.
    auto [in_mount, in_exe] = std::mismatch(mount.begin(), mount.end(), executable->begin(), executable->end());
    if (in_mount != mount.end() || in_exe == executable->end()) return std::nullopt;
    struct stat st {};
    if (::stat(appimage, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::filesystem::path(appimage);
}

std::optional<FileIdentity> FileIdentity::of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

std::optional<FileIdentity> FileIdentity::of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return identity_of(st);
}

void record_start(int argc, char** argv) {
    std::call_once(recorded, [&] {
        auto& i = info();
        // The executable is read first because own_appimage needs it to check the AppImage.
        i.executable = read_executable();
        const char* appimage = std::getenv("APPIMAGE");
        i.appimage = own_appimage(appimage, std::getenv("APPDIR"), i.executable);
        // An AppImage's runtime hands its APPIMAGE to whatever it starts (a terminal shipped so,
        // say); that names another program, never this launcher's own file.
        if (appimage && *appimage && !i.appimage)
            log::line("Ignored APPIMAGE {:?}: this program does not run from that AppImage", appimage);
        for (int k = 1; k < argc; ++k) i.args.emplace_back(argv[k]);
        // The running file itself through /proc, whatever its name leads to by now.
        i.program = FileIdentity::of(i.appimage ? *i.appimage : std::filesystem::path("/proc/self/exe"));
    });
}

const StartInfo& start_info() { return info(); }

std::optional<std::filesystem::path> launcher_program() {
    const auto& i = info();
    if (i.appimage) return i.appimage;
    return i.executable;
}

std::optional<std::filesystem::path> installed_command(const std::filesystem::path& program) {
    auto prefix = installed_prefix(program);
    if (!prefix) return std::nullopt;
    std::filesystem::path command = *prefix / "bin" / program.filename();
    // access checks execute permission for the real user, so a bin file that is present but not
    // executable gives none.
    if (!regular_file(command) || ::access(command.c_str(), X_OK) != 0) return std::nullopt;
    return command;
}

std::optional<std::filesystem::path> repository_keyring(const std::filesystem::path& program) {
    auto prefix = installed_prefix(program);
    if (!prefix) return std::nullopt;
    std::filesystem::path keyring =
        *prefix / "share" / "keyrings" / (program.filename().string() + "-archive-keyring.pgp");
    if (!regular_file(keyring)) return std::nullopt;
    return keyring;
}

bool package_names_repository() {
    const auto& i = info();
    // An AppImage never counts as installed from a package, even when its executable's path has
    // the installed shape.
    return !i.appimage && i.executable && repository_keyring(*i.executable);
}

std::optional<std::filesystem::path> launcher_command() {
    const auto& i = info();
    if (!i.appimage && i.executable)
        if (auto command = installed_command(*i.executable)) return command;
    return launcher_program();
}

std::error_code spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // owned holds the strings argv points into, so it must outlive the posix_spawn call; argv[0]
    // is the program's own path.
    std::vector<std::string> owned{program.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The new launcher must not inherit signals this process blocks or ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask plus default handling for every signal, both applied through the two flags,
    // resets what the child would otherwise inherit.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // This is posix_spawn rather than posix_spawnp, so there is no PATH search and a relative
    // program is taken from the working folder. The child's pid is dropped and the child is never
    // waited for.
    int rc = posix_spawn(&pid, owned.front().c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns an errno value, 0 on success, which becomes an empty error_code.
    return std::error_code(rc, std::generic_category());
}

}  // namespace qelm::lib
