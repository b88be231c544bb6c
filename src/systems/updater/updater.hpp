#pragma once
// The launcher's self-update: ask the update server whether a newer release is offered,
// download it with progress, check its minisign signature against the updater key and put
// it in place of the launcher's file. Nothing replaces the running launcher before the new
// file is complete and verified.
//
// The server answers GET {endpoint} with 204 when nothing is offered, or 200 and a JSON
// document {"version", "notes", "pub_date" (RFC 3339), "url" (https), "signature" (Base64
// of the minisign signature file), "size" (optional: the download's length in bytes)}. A
// download is at most that long, or 512 MiB when the document gives no size.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/lib/process_start.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "systems/updater/transfer.hpp"

namespace qelm::updater {

struct UpdaterConfig {
    std::string endpoint;  // may hold {{target}}, {{arch}} and {{current_version}}
    std::optional<std::string> public_key;  // Base64 minisign key; none: no updates
    std::string current_version;
    TransferOptions transfer;
};

// An offered release.
struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;  // "2025-03-01 9:05:00.0 +00:00:00"
    std::string url;
    std::string signature;
    std::optional<std::uint64_t> size;  // the download's length, when the document gives it
};

// What update_check answers about an offered release.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;

    static UpdateInfo of(const Update& u) { return {u.version, u.current_version, u.notes, u.date}; }
    static const json::Writer<UpdateInfo> codec;
};

using ProgressFn = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// The update endpoint under an API base.
std::string endpoint_for(std::string_view api_base);

// The running launcher's update check: none when no key is configured or nothing newer is
// offered; `invalid` "bad url: {}" for an endpoint that is not a URL, `network` "update: {}"
// when the server cannot be asked or answers something unusable.
Result<std::optional<Update>> check(const UpdaterConfig& config);

// Downloads the update beside `target`, verifies it and renames it over `target`.
// `on_progress` hears the bytes received so far and the announced total after each piece.
// While another process's update replaces a file in `target`'s folder, it fails at once with
// `conflict` "An update is already being installed", and so it does once that update is done:
// where `target` is no longer the file `started_from` names (the launcher's file this process
// started from; none when that is not known) and is the release offered, it installs nothing.
// A `target` replaced by anything else (a package upgrade) is updated all the same. The
// updates' lock file replaced while it is held fails it as `io` naming that file; any other
// failure is `network` "update: {}". Every failure leaves `target` as it was.
Status download_and_install(const UpdaterConfig& config, const Update& update, const std::filesystem::path& target,
                            const std::optional<lib::FileIdentity>& started_from, const ProgressFn& on_progress);

// Removes the partial downloads that updates cut short (killed, or ended by a restart) left
// beside the launcher's file `target`: only regular files of exactly the name an update gives
// its download, and only while no update holds the updates' lock, taken without waiting. It
// makes nothing: where no lock file stands, nothing is swept.
void remove_abandoned_downloads(const std::filesystem::path& target);

// Where the launcher's own updates come from: the update server, or the development-mode
// stand-in.
class UpdateSource {
public:
    virtual ~UpdateSource() = default;
    // The release offered, if any.
    virtual Result<std::optional<UpdateInfo>> check(const UpdaterConfig& config) const = 0;
    // The offered release in place of the launcher's own file; `not_found` "No update
    // available" when none is offered. One install runs at a time in a process, whatever its
    // source: another one meanwhile fails at once with `conflict` "An update is already
    // being installed", so two never race to replace the file and restart.
    Status install(const UpdaterConfig& config, const ProgressFn& on_progress) const;

private:
    virtual Status install_offered(const UpdaterConfig& config, const ProgressFn& on_progress) const = 0;
};

// Whether this process can put a new file in place of `file`: a rename in the folder that holds
// it, judged with the process's effective ids as the kernel judges the rename (root may, a
// read-only file system refuses everyone).
bool can_replace(const std::filesystem::path& file);

// Whether the running launcher offers its own updates: only where it can replace its own file
// (the AppImage when it runs as one). One the player cannot replace, as a package install,
// is updated with the system's packages: it offers none and downloads nothing. Where its own
// file is not known, the update's own failure says so.
bool self_update_possible();

// The update server behind `check` and `download_and_install`.
const UpdateSource& update_server();

// For tests only; the launcher never sets it. `download_and_install` calls it once the new
// file has been created beside the launcher's and before that file is locked.
namespace test_seam {
inline std::function<void()> download_created;
}

// RFC 3339 text as the update's date: date, hour without a leading zero, a fraction of one
// to nine digits and the offset with seconds. None when the text is not RFC 3339.
std::optional<std::string> format_release_date(std::string_view rfc3339);

// Whether `offered` is a higher version than `current` in the launcher's one version
// order. Texts that are not versions are never newer.
bool is_newer(std::string_view offered, std::string_view current);

}  // namespace qelm::updater
