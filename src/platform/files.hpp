#pragma once
// Whole-file reading and full writes over POSIX descriptors: the file routines every layer
// may use.
//
// In the launcher's own folders (the data folder, the application folder, game folders) others
// can plant files, so there every file is opened through `open_regular` and `open_for_write`:
// no link in the last place is followed, nothing but a regular file is read or written, and no
// open ever waits on a pipe or a device.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace qelm::files {

// An open descriptor, closed when the holder goes.
struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd();
    int get() const { return fd; }
    // Gives up ownership.
    int release() { return std::exchange(fd, -1); }
};

// The most a stored JSON document may hold; a longer one counts as damaged.
inline constexpr std::uint64_t max_document_bytes = 64ull << 20;

// Whether the last part of a path may be a link that is followed: only for files outside the
// launcher's folders (the player's own configuration).
enum class Links { refuse, follow };

// Opens a regular file for reading, never blocking. A link in the last place (unless
// `links` follows it), a folder, a pipe or a device is refused as `io`, so a caller that
// treats a refused cache as absent fetches it again.
Result<UniqueFd> open_regular(const std::filesystem::path& path, Links links = Links::refuse);

// Reads a whole regular file, opened as `open_regular` does. A file longer than `max_bytes`
// is refused as `io`, so a read can never hang or grow without bound.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = max_document_bytes,
                              Links links = Links::refuse);

enum class WriteMode {
    // Creates the file or empties it. A link, a special file or a file with other hard links
    // found in its place is removed and a fresh file made, so nothing outside is written.
    truncate,
    // Appends to a regular file that is already there, with no other hard links; anything
    // else is refused as `io` (a partial download that is not our own file is never resumed).
    append,
};

// Opens a file in the launcher's folders for writing (mode 0o666 before the umask for a new
// file); the descriptor blocks as usual once it is known to be a regular file.
Result<UniqueFd> open_for_write(const std::filesystem::path& path, WriteMode mode);

// Creates or empties a file through `open_for_write` and writes the bytes.
Status write_file(const std::filesystem::path& path, std::string_view data);

// Writes every byte to an open file descriptor (short writes and interruptions retried).
Status write_all(int fd, std::string_view data);

// Sets the bits 0755 on a regular file opened as `open_regular` does, so a link put in its
// place never changes the mode of a file elsewhere.
Status make_executable(const std::filesystem::path& path);

}  // namespace qelm::files
