#pragma once
// What the process was started with, recorded once at the very start: the resolved
// executable, APPIMAGE and the arguments. A restart starts the same program the same way, and
// the launcher's own file is always the one recorded here.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qelm::lib {

struct StartInfo {
    std::optional<std::filesystem::path> executable;  // executable_path of /proc/self/exe, links resolved
    std::optional<std::filesystem::path> appimage;  // APPIMAGE when set and not blank
    std::vector<std::string> args;  // after the program name
};

// The launcher's own file, from the name /proc/self/exe gives the running program's file and
// that file's identity. Once that file was removed or replaced (a package upgrade, another
// process's update) the kernel names it "<path> (deleted)"; the launcher's own file is then
// <path>, where its replacement stands, and none when nothing stands there. A name that still
// leads to the running file is taken as it is, even one that really ends in " (deleted)".
std::optional<std::filesystem::path> executable_path(const std::filesystem::path& named, dev_t device, ino_t inode);

// Records the start; main calls it first. Later calls change nothing.
void record_start(int argc, char** argv);
const StartInfo& start_info();

// The file a restart or a login entry starts: the AppImage when there is one, else this executable.
std::optional<std::filesystem::path> launcher_program();

// Starts `program` with `args` (after the program name), inheriting the working folder,
// the environment and the standard streams; not waited for. The cause when it could not
// start ("Text file busy" for a file still open for writing, say); empty when it started.
[[nodiscard]] std::error_code spawn_detached(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

}  // namespace qelm::lib
