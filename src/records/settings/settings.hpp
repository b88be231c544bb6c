#pragma once
// The player's launcher preferences: the record, its strict reader, normalisation and file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/fsutil/fsutil.hpp"

namespace qelm {

// What the launcher window does when a game starts.
enum class OnLaunch : std::uint8_t { keep_open, minimize, hide, close };

std::string_view on_launch_name(OnLaunch v);
json::Decoded<OnLaunch> on_launch_from_name(std::string_view name);

template <>
struct json::Decoder<OnLaunch> {
    static json::Decoded<OnLaunch> read(const json::Value& v);
};
template <>
struct json::Encoder<OnLaunch> {
    static json::Value write(OnLaunch v);
};

struct LauncherSettings {
    std::string language = "system";
    OnLaunch on_launch = OnLaunch::keep_open;
    std::string default_channel = "stable";
    std::uint8_t concurrent_downloads = 8;
    std::string reduce_motion = "system";
    std::uint16_t ui_scale = 100;
    bool friends_sidebar_open = true;
    bool share_server_address = false;
    bool open_console_on_launch = false;
    bool consent_prompt_answered = false;
    std::optional<std::string> selected_profile;
    std::optional<std::string> selected_account;
    bool mock_mode = false;
    bool auto_update = true;
    std::vector<std::string> read_news;
    std::string ui_mode = "qelm";
    bool start_with_windows = true;
    bool run_in_background = true;
    bool autostart_applied = false;

    static constexpr std::size_t max_read_news = 500;

    // Read: absent keys keep their defaults; the result is not normalised. Written: all 19
    // keys in the file's order.
    static const json::Codec<LauncherSettings> codec;
    static json::Decoded<LauncherSettings> read(std::string_view text);
    // The compact answer form of the settings commands.
    std::string serialize() const;

    bool operator==(const LauncherSettings&) const = default;
};

}  // namespace qelm

namespace qelm::lib {

LauncherSettings normalize_settings(LauncherSettings s);

// The start-up load: a missing, unreadable or unreadable-as-settings file gives the
// defaults; the result is normalised. Nothing is written: what stood there is left for the
// next save.
LauncherSettings load_settings(const std::filesystem::path& path);

// Beside settings.json: the file whose lock the settings changes of every process share.
inline constexpr std::string_view settings_lock_name = ".qelm-settings.lock";
// Every change of settings.json, in any process (a qelm-cli runs beside the launcher), reads
// the stored record, changes it and saves it while it holds this lock (`fsutil::lock_document`:
// at most ten seconds' wait, then `conflict`). A reading never takes it.
Result<fsutil::FileLock> lock_settings(const std::filesystem::path& path);
// The stored record, normalised, for a change that holds the lock; none where the file is
// missing or does not read as settings.
std::optional<LauncherSettings> read_stored_settings(const std::filesystem::path& path);

// Writes the record atomically (pretty, a temporary file, then a rename). A damaged file, or a
// folder or anything else that is not a settings file in its place, is moved aside first
// ("settings.json.bad-{unix}"), never written over. A change passes the lock it holds, checked
// just before the rename.
Status save_settings(const std::filesystem::path& path, const LauncherSettings& s,
                     const fsutil::FileLock* held = nullptr);

}  // namespace qelm::lib
