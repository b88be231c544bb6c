#pragma once
// What the process was started with, recorded once at the very start: the resolved
// executable, APPIMAGE and the arguments. A restart starts the same program the same way.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qelm::lib {

struct StartInfo {
    std::optional<std::filesystem::path> executable;  // /proc/self/exe, links resolved
    std::optional<std::filesystem::path> appimage;     // APPIMAGE when set and not blank
    std::vector<std::string> args;                     // after the program name
};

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
