#pragma once
// Whole-file reading and full writes over POSIX descriptors: the file routines every layer
// may use.
//
// In the launcher's own folders (the data folder, the application folder, game folders) others
// can plant files, so there every file is opened through `open_regular` and `open_for_write`:
// no link in the last place is followed, nothing but a regular file is read or written, and no
// open ever waits on a pipe or a device.
//
// The data root, the application folder and the launcher's runtime folder are also registered
// as own roots (`add_own_root`). A path beneath one of them is written, made, renamed and removed
// from the root's descriptor, one folder at a time and never through a link: a link or special
// file found where a folder belongs is removed and a fresh folder made, so nothing outside the
// root is written or deleted through a planted folder link. A regular file there is kept aside
// ("<name>.bad-{unix}") before the folder is made, so no stray file stops the launcher and
// nothing is lost. Errors name the path they concern.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace qelm::files {

// An open descriptor, closed when the holder goes.
struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    // Closes what it holds.
    void reset();
    int get() const { return fd; }
    // Gives up ownership.
    int release() { return std::exchange(fd, -1); }
};

// The most a stored JSON document may hold; a longer one counts as damaged.
inline constexpr std::uint64_t max_document_bytes = 64ull << 20;
// The same for a stored document of a few small records (a profile, the account list, the
// settings, the data folder's pointer): nothing the launcher writes there comes near it.
inline constexpr std::uint64_t max_small_document_bytes = 1ull << 20;

// Whether the last part of a path may be a link that is followed: only for files outside the
// launcher's folders (the player's own configuration).
enum class Links { refuse, follow };

// Opens a regular file for reading, never blocking. A link in the last place (unless
// `links` follows it), a folder, a pipe or a device is refused as `io`, so a caller that
// treats a refused cache as absent fetches it again.
Result<UniqueFd> open_regular(const std::filesystem::path& path, Links links = Links::refuse);

// Opens the regular file at `rel` beneath the folder open at `dir`, as `open_regular` does,
// with no link followed anywhere on the way and no way out of the folder.
Result<UniqueFd> open_regular_beneath(int dir, const std::filesystem::path& rel);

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

// Marks a folder as one of the launcher's own roots for the rest of the process. The root's own
// path is the player's or the system's choice and is followed as it is.
void add_own_root(const std::filesystem::path& root);

// Marks a folder beneath an own root as the player's (the game folders): paths beneath it are
// reached as elsewhere, so a link the player made there (a shared mods folder) stays theirs.
void add_player_folder(const std::filesystem::path& folder);

enum class Create { no, yes };

// A folder opened for the *at calls and the name of the entry that a path names in it. Outside
// the own roots `dir` is not open and `name` is the whole path (`at()` is then the working
// folder), which keeps the plain calls' meaning there.
struct Entry {
    UniqueFd dir;
    std::string name;
    std::filesystem::path path;  // the whole path, for messages
    int at() const;
};

// Opens the folder that holds `path`. Beneath an own root it is reached as the header says,
// its folders made when `create` is yes; with `create` no a missing folder, a link or a file
// on the way is `io` ENOENT (nothing of ours is there). Elsewhere the folders are made with
// `create` yes and nothing is opened.
Result<Entry> open_parent(const std::filesystem::path& path, Create create);

// Opens the folder that holds `root / rel`, where `root` is a folder of the player's (a game
// folder): links inside it are followed while they stay beneath it, missing folders are made,
// and a way out of it (a link to elsewhere, "..") is refused as `io`.
Result<Entry> open_parent_beneath(const std::filesystem::path& root, const std::filesystem::path& rel);

// Opens the folder at `path` itself, reached and made as `open_parent` does.
Result<UniqueFd> open_folder(const std::filesystem::path& path, Create create);

// Where a path a player gives leads, as the system resolves it: walked one component at a time
// from "/", each link followed as open(2) follows it (at most 40), a ".." going up from the folder
// reached so far, never from a link's own folder. From a component that is not there on, the
// rest is read as written, "." and ".." folded, until a ".." comes back to a folder that is. No
// trailing separator; a relative path starts at the working folder. A path the system refuses
// to walk is `io` with its reason, naming the path: a file with more after it (ENOTDIR), a link
// that leads nowhere (ENOENT), a loop (ELOOP), a folder that cannot be searched (EACCES).
Result<std::filesystem::path> leads_to(const std::filesystem::path& path);

// Makes a folder and those above it up to its root.
Status make_folders(const std::filesystem::path& path);

// Renames within one file system; both ends are reached as `open_parent` does, the target's
// folders made.
Status rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a path: a folder with everything in it, anything else (a link too) as a file. Links
// inside are removed, never followed, and so is a link at the path itself or on the way to it.
// A path that does not exist is fine.
Status remove_tree(const std::filesystem::path& path);
// The same for the entry named in a folder already open.
Status remove_tree(const Entry& at);

// Empties the folder open at `dir` (whose path is `shown`), depth first, with the same care.
Status empty_folder(int dir, const std::filesystem::path& shown);

// The names in the folder open at `dir` ("." and ".." left out), read from a descriptor of its
// own, so a listing never goes through a link planted on the way to the folder.
// Errors name `shown`, the folder's path.
Result<std::vector<std::string>> list_folder(int dir, const std::filesystem::path& shown);

// Removes `name` from the folder open at `dir` as `remove_tree` does, never following a link;
// errors name `shown` (the name itself when empty).
Status remove_at(int dir, const std::string& name, const std::filesystem::path& shown = {});

// The place of a file in a tree that holds only the launcher's own files (the data root's
// builds and shared files): whatever stands there and is not a regular file (a folder with all
// it holds, a link, a pipe, a device) is removed, never followed, so the file counts as absent
// and is fetched or written again. Answers the regular file's length, or none when no file is
// there now; errors name `shown`.
Result<std::optional<std::uint64_t>> claim_file_at(int dir, const std::string& name,
                                                   const std::filesystem::path& shown);
// The same for a path beneath an own root, its folder reached as `open_parent` does with
// `create` no; a folder on the way that is missing or not ours holds no file. A path elsewhere
// (a game folder too) is refused as `io`: it is never resolved, so nothing of the player's is
// removed through a link on the way.
Result<std::optional<std::uint64_t>> claim_file(const std::filesystem::path& path);

// Keeps what stands at `name` in the folder open at `dir` for the player: renamed beside itself
// to "<name>.bad-{unix}" (a counter added rather than replace an earlier copy). Answers the new
// path, `shown` with the same ending; errors name `shown`.
Result<std::filesystem::path> move_aside_at(int dir, const std::string& name, const std::filesystem::path& shown);

// Opens a file in the launcher's folders for writing (mode 0o666 before the umask for a new
// file); the descriptor blocks as usual once it is known to be a regular file. The folders on
// the way are reached and made as `open_parent` does.
Result<UniqueFd> open_for_write(const std::filesystem::path& path, WriteMode mode);
Result<UniqueFd> open_for_write(const Entry& at, WriteMode mode);

// Creates or empties a file through `open_for_write` and writes the bytes.
Status write_file(const std::filesystem::path& path, std::string_view data);

// Writes every byte to an open file descriptor (short writes and interruptions retried);
// errors name `shown`, the file's path.
Status write_all(int fd, std::string_view data, const std::filesystem::path& shown);

// Sets the bits 0755 on a regular file opened as `open_regular` does, so a link put in its
// place never changes the mode of a file elsewhere.
Status make_executable(const std::filesystem::path& path);

}  // namespace qelm::files
