/*
 * Reads, normalises and writes the launcher's settings file, and maps the on-launch choice to and
 * from its written name. Reading goes through `read_settings`, capped at the small-document size,
 * and then `normalize_settings`, which clamps numbers, resets unknown strings to defaults and
 * trims the read-news marks until the record fits that cap again. A change takes `lock_settings`,
 * reads with `read_stored_settings`, edits and passes the held lock to `save_settings`.
 * `load_settings` is the lock-free start-up reading that falls back to normalised defaults.
 */
#include "records/settings/settings.hpp"

#include <array>

#include <fmt/format.h>

#include "records/fsutil/fsutil.hpp"

namespace qelm {
namespace {

// Indexed by the enum's underlying value, so the order here must match the declaration order of
// `OnLaunch`.
constexpr std::array<std::string_view, 4> on_launch_names = {"keep_open", "minimize", "hide", "close"};

}  // namespace

std::string_view on_launch_name(OnLaunch v) { return on_launch_names[static_cast<std::size_t>(v)]; }

// Linear search whose position becomes the enum value: "hide" is found at index 2 and answers
// `OnLaunch::hide`; any other text, including a different letter case, gives the "unknown variant"
// error.
json::Decoded<OnLaunch> on_launch_from_name(std::string_view name) {
    for (std::size_t i = 0; i < on_launch_names.size(); ++i)
        if (on_launch_names[i] == name) return static_cast<OnLaunch>(i);
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `keep_open`, `minimize`, `hide`, `close`", name));
}

json::Value json::Encoder<OnLaunch>::write(OnLaunch v) { return on_launch_name(v); }

json::Decoded<OnLaunch> json::Decoder<OnLaunch>::read(const json::Value& v) {
    // A non-string value fails as a type error before any name lookup.
    if (!v.is_string()) return std::unexpected(json::type_error(v, "variant identifier"));
    return on_launch_from_name(v.get_ref<const std::string&>());
}

using json::def;

// Every key may be missing and keeps its default.
constexpr auto launcher_settings =
    json::describe<LauncherSettings>({"LauncherSettings"}, def("language", &LauncherSettings::language),
                                     def("on_launch", &LauncherSettings::on_launch),
                                     def("default_channel", &LauncherSettings::default_channel),
                                     def("concurrent_downloads", &LauncherSettings::concurrent_downloads),
                                     def("reduce_motion", &LauncherSettings::reduce_motion),
                                     def("ui_scale", &LauncherSettings::ui_scale),
                                     def("friends_sidebar_open", &LauncherSettings::friends_sidebar_open),
                                     def("share_server_address", &LauncherSettings::share_server_address),
                                     def("open_console_on_launch", &LauncherSettings::open_console_on_launch),
                                     def("consent_prompt_answered", &LauncherSettings::consent_prompt_answered),
                                     def("selected_profile", &LauncherSettings::selected_profile),
                                     def("selected_account", &LauncherSettings::selected_account),
                                     def("mock_mode", &LauncherSettings::mock_mode),
                                     def("auto_update", &LauncherSettings::auto_update),
                                     def("read_news", &LauncherSettings::read_news),
                                     def("ui_mode", &LauncherSettings::ui_mode),
                                     def("start_with_windows", &LauncherSettings::start_with_windows),
                                     def("run_in_background", &LauncherSettings::run_in_background),
                                     def("autostart_applied", &LauncherSettings::autostart_applied));
constinit const json::Codec<LauncherSettings> LauncherSettings::codec = json::codec<launcher_settings>;

json::Decoded<LauncherSettings> LauncherSettings::read(std::string_view text) {
    return json::decode_text<LauncherSettings>(text);
}

std::string LauncherSettings::serialize() const { return json::write(codec.write(*this)); }

}  // namespace qelm

namespace qelm::lib {

namespace {

// The most settings.json holds: its reader's cap, which its writer keeps to.
constexpr std::uint64_t max_settings_bytes = fsutil::max_small_document_bytes;

// Drops the marks of the news read longest ago while the file would not read back: they are
// worth less than any other setting, and a file that did not read back would lose them all.
void fit_read_news(LauncherSettings& s) {
    // Measured once as written; each dropped mark's own footprint is then subtracted instead of
    // measuring the whole record again. `std::min` keeps the unsigned counts from wrapping below
    // zero.
    json::Footprint f = json::footprint(json::to_value(s));
    std::size_t drop = 0;
    // Stops as soon as both the text and the tree fit, or when every mark has been dropped; marks
    // are taken from the front, the ones read longest ago.
    for (; drop < s.read_news.size() && (f.text > max_settings_bytes || f.tree > json::max_tree_bytes); ++drop) {
        const json::Footprint mark = json::footprint(json::Value(s.read_news[drop]), 2);
        f.text -= std::min(f.text, mark.text);
        f.tree -= std::min(f.tree, mark.tree);
    }
    // Erases all counted marks in one step, after the loop, so the indices read inside the loop
    // stay valid.
    s.read_news.erase(s.read_news.begin(), s.read_news.begin() + static_cast<std::ptrdiff_t>(drop));
}

Result<LauncherSettings> read_settings(const std::filesystem::path& path) {
    return json::read_file<LauncherSettings>(path, max_settings_bytes);
}

}  // namespace

// Clamps the numbers into range: 0 downloads becomes 1 and 40 becomes 32, and a scale of 85
// becomes 90 while 140 becomes 130. Any other value of the three string choices falls back to its
// default.
LauncherSettings normalize_settings(LauncherSettings s) {
    if (s.concurrent_downloads == 0) s.concurrent_downloads = 1;
    if (s.concurrent_downloads > 32) s.concurrent_downloads = 32;
    if (s.ui_scale < 90) s.ui_scale = 90;
    if (s.ui_scale > 130) s.ui_scale = 130;
    if (s.reduce_motion != "on" && s.reduce_motion != "off" && s.reduce_motion != "system") s.reduce_motion = "system";
    if (s.default_channel != "beta" && s.default_channel != "stable") s.default_channel = "stable";
    if (s.ui_mode != "vanilla" && s.ui_mode != "qelm") s.ui_mode = "qelm";
    // Keeps the newest 500 marks at the end: with 520 stored, the first 20 are erased.
    if (s.read_news.size() > LauncherSettings::max_read_news)
        s.read_news.erase(s.read_news.begin(),
                          s.read_news.end() - static_cast<std::ptrdiff_t>(LauncherSettings::max_read_news));
    // Runs after the count trim, so the size check measures at most 500 marks.
    fit_read_news(s);
    return s;
}

LauncherSettings load_settings(const std::filesystem::path& path) {
    // Any failure: the defaults, as a whole; whatever was there stays for the next save to keep.
    return read_stored_settings(path).value_or(normalize_settings(LauncherSettings{}));
}

Result<fsutil::FileLock> lock_settings(const std::filesystem::path& path) {
    return fsutil::lock_document(path.parent_path() / settings_lock_name,
                                 "Settings are being changed - try again in a moment");
}

// A file that fails to read, for any reason, answers none; only a record that reads is normalised.
std::optional<LauncherSettings> read_stored_settings(const std::filesystem::path& path) {
    auto stored = read_settings(path);
    if (!stored) return std::nullopt;
    return normalize_settings(std::move(*stored));
}

Status save_settings(const std::filesystem::path& path, const LauncherSettings& s, const fsutil::FileLock* held) {
    // Before writing, anything at the path that does not read back as settings is moved aside, so
    // it is never written over.
    TRY(fsutil::keep_aside_unreadable(path,
                                      [](const std::filesystem::path& p) { return read_settings(p).has_value(); }));
    return fsutil::write_json_atomic(path, json::to_value(s), max_settings_bytes, held ? &held->hold() : nullptr);
}

}  // namespace qelm::lib
