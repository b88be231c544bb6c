#pragma once
// What the process was started with, recorded once at the very start: the resolved
// executable, the AppImage it runs from and the arguments. A restart starts the same program
// the same way, and the launcher's own file is always the one recorded here.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qelm::lib {

// What tells one file from another: its device and inode, and its size and modification time,
// so a file made later where a removed one was is never taken for it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const FileIdentity&) const = default;
    // The file a path leads to, links followed; none when it cannot be looked at.
    static std::optional<FileIdentity> of(const std::filesystem::path& path);
    // The file an open descriptor reads.
    static std::optional<FileIdentity> of(int fd);
};

struct StartInfo {
    std::optional<std::filesystem::path> executable;  // executable_path of /proc/self/exe, links resolved
    std::optional<std::filesystem::path> appimage;  // own_appimage of the environment
    std::vector<std::string> args;  // after the program name
    // The launcher's file this process started from: the AppImage, else the running program's
    // own file (even where its name was taken by another since); none when it cannot be looked at.
    std::optional<FileIdentity> program;
};

// The launcher's own file, from the name /proc/self/exe gives the running program's file and
// that file's identity. Once that file was removed or replaced (a package upgrade, another
// process's update) the kernel names it "<path> (deleted)"; the launcher's own file is then
// <path>, where its replacement stands, and none when nothing stands there. A name that still
// leads to the running file is taken as it is, even one that really ends in " (deleted)".
std::optional<std::filesystem::path> executable_path(const std::filesystem::path& named, dev_t device, ino_t inode);

// The AppImage this program runs from: `appimage` (APPIMAGE) only where the running
// `executable` lies beneath `appdir` (APPDIR, the AppImage's mount, links resolved) and
// `appimage` is a regular file. None otherwise: an AppImage exports both to everything it
// starts, so an inherited APPIMAGE names another program.
std::optional<std::filesystem::path> own_appimage(const char* appimage, const char* appdir,
                                                  const std::optional<std::filesystem::path>& executable);

// Records the start, the AppImage only as own_appimage proves it (an APPIMAGE ignored says
// so in one line on standard error); main calls it first. Later calls change nothing.
void record_start(int argc, char** argv);
const StartInfo& start_info();

// The launcher's own file, which a restart starts and an update replaces: the AppImage it runs
// from, else this executable.
std::optional<std::filesystem::path> launcher_program();

// The command of an installed launcher: a program installed as <prefix>/lib/<name>/<name> is
// started by <prefix>/bin/<name>, which sets up its environment first (a package's menu entry
// names it); none when the program lies elsewhere or that command is not there to run.
std::optional<std::filesystem::path> installed_command(const std::filesystem::path& program);

// What a login entry starts: the installed launcher's command, else the file a restart starts.
std::optional<std::filesystem::path> launcher_command();

// The keyring of the apt repository that updates an installed launcher: the package that installs
// the program as <prefix>/lib/<name>/<name> and names its repository puts that repository's
// certificate at <prefix>/share/keyrings/<name>-archive-keyring.pgp. None when the program lies
// elsewhere or no such file is there (a package that names no repository).
std::optional<std::filesystem::path> repository_keyring(const std::filesystem::path& program);

// Whether the package this launcher was installed from names the project's repository, by which
// the system's packages update it: the package ships that repository's keyring beside the program.
bool package_names_repository();

// Starts `program` with `args` (after the program name), inheriting the working folder,
// the environment and the standard streams; not waited for. The cause when it could not
// start ("Text file busy" for a file still open for writing, say); empty when it started.
[[nodiscard]] std::error_code spawn_detached(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

}  // namespace qelm::lib
