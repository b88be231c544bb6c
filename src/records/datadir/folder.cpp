#include "records/datadir/folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/fsutil/tree.hpp"

namespace qelm::datadir {
namespace {

bool exists_following_links(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Lossy text, backslashes as slashes, lower case.
std::string compare_text(const fs::path& p) {
    std::string s = text::decode_lossy(p.native());
    for (char& c : s)
        if (c == '\\') c = '/';
    return text::to_lower(s);
}

// A marker holds one path.
constexpr std::uint64_t marker_max_bytes = 64 << 10;

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Where a path leads once the links already on disk are followed; the path itself when that
// cannot be found out.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(p, ec);
    return ec ? p : real;
}

// The proposed folder against the data root: neither the same folder nor inside or around it.
Status check_apart(const fs::path& proposed, const fs::path& data_root) {
    std::string n_text = compare_text(proposed), d_text = compare_text(data_root);
    std::string_view n = without_trailing_slashes(n_text), d = without_trailing_slashes(d_text);
    if (n == d) return fail(AppError::invalid("That is already the data folder"));
    if (n_text.starts_with(std::string(d) + "/"))
        return fail(AppError::invalid("The new folder can't be inside the current data folder"));
    if (d_text.starts_with(std::string(n) + "/"))
        return fail(AppError::invalid("The new folder can't contain the current data folder"));
    return {};
}

}  // namespace

constexpr auto data_dir_info_members =
    json::describe<DataDirInfo>({"DataDirInfo"}, json::req("path", &DataDirInfo::path),
                                json::req("default_path", &DataDirInfo::default_path),
                                json::opt("free_bytes", &DataDirInfo::free_bytes),
                                json::req("moving", &DataDirInfo::moving));
constinit const json::Writer<DataDirInfo> DataDirInfo::codec = json::writer<data_dir_info_members>;

DataDirInfo data_dir_info(const DataPaths& paths, bool moving, const char* df) {
    return DataDirInfo{
        .path = text::decode_lossy(paths.data_root.native()),
        .default_path = text::decode_lossy(paths.app_dir.native()),
        .free_bytes = free_space(paths.data_root, df),
        .moving = moving,
    };
}

Result<fs::path> validate_data_folder(const fs::path& data_root, std::string_view raw, const EnvLookup& env) {
    std::string_view trimmed = text::trim(raw);
    if (trimmed.empty()) return fail(AppError::invalid("Enter a folder path"));
    if (trimmed.front() != '/') return fail(AppError::invalid("Enter a full path, e.g. /mnt/games/QelmClient-data"));
    fs::path proposed{std::string(trimmed)};

    struct stat st;
    if (::stat(proposed.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return fail(AppError::invalid("That path is a file, not a folder"));
    if (is_protected_location(proposed, env))
        return fail(AppError::invalid("Program Files and the Windows folder are not writable - pick another folder"));

    TRY(check_apart(proposed, data_root));
    // Also where both lead: a folder reached through a link into the data root would be
    // copied into itself until the names grow too long.
    TRY(check_apart(resolved(proposed), resolved(data_root)));

    // What an interrupted move left is cleared by the next move, so it does not count.
    if (is_move_leftover(proposed) || is_cleanup_leftover(proposed)) return proposed;
    for (std::string_view entry : data_root_entries)
        if (exists_following_links(proposed / entry))
            return fail(
                AppError::invalid(fmt::format("That folder already contains \"{}\" - pick an empty folder", entry)));
    return proposed;
}

bool is_move_leftover(const fs::path& dir) {
    struct stat st;
    if (::lstat((dir / move_marker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::string name = it->path().filename().native();
        bool own = name == move_marker || name == probe_file || name == install_lock_file ||
                   std::ranges::find(data_root_entries, name) != data_root_entries.end() ||
                   (name.starts_with("installed.") && name.ends_with(".json.tmp"));
        if (!own) return false;
    }
    return !ec;
}

bool is_cleanup_leftover(const fs::path& dir) {
    struct stat st;
    return ::lstat((dir / cleanup_marker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void finish_cleanup(const fs::path& old_root, bool keep_folder) {
    for (std::string_view e : data_root_entries) (void)fsutil::remove_tree(old_root / e);
    ::unlink((old_root / move_marker).c_str());
    // Last of the marks, so that a clean-up cut short is still marked; the lock's file after
    // them, so that whoever finds a mark also finds the lock a live clean-up holds.
    ::unlink((old_root / cleanup_marker).c_str());
    if (keep_folder) return;
    ::unlink((old_root / install_lock_file).c_str());
    ::rmdir(old_root.c_str());
}

void clear_move_entries(const fs::path& dir) {
    auto folder = files::open_folder(dir, files::Create::no);
    if (!folder) return;
    auto names = files::list_folder(folder->get(), dir);
    if (!names) return;
    for (const auto& name : *names)
        if (name != move_marker && name != install_lock_file) (void)fsutil::remove_tree(dir / name);
}

Result<std::optional<fsutil::LockHold>> hold_unless_busy(const fs::path& root, fsutil::LockMakes makes) {
    const fs::path file = root / install_lock_file;
    struct stat st;
    if (makes == fsutil::LockMakes::nothing && ::lstat(file.c_str(), &st) != 0 && errno == ENOENT)
        return fsutil::LockHold();
    return fsutil::lock_file_until(file, {}, std::chrono::steady_clock::now(), makes);
}

namespace {

bool is_there(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// The folder a marker names, when it names one apart from `root`.
std::optional<fs::path> named_apart(const fs::path& marker, const fs::path& root) {
    auto named = fsutil::read_file(marker, marker_max_bytes);
    if (!named) return std::nullopt;
    fs::path p(*named);
    if (!p.is_absolute() || same_folder(p, root)) return std::nullopt;
    return p;
}

// The target of a move that a kill stopped before its switch, taken back.
void drop_unswitched_move(const std::optional<fs::path>& target, const fs::path& app_dir) {
    struct stat st;
    bool marked = target && ::lstat((*target / move_marker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (marked && same_folder(*target, app_dir)) {
        // The application folder keeps its own files; only the copy goes.
        for (std::string_view e : data_root_entries) (void)fsutil::remove_tree(app_dir / e);
        ::unlink((app_dir / move_marker).c_str());
    } else if (marked && is_move_leftover(*target)) {
        clear_move_entries(*target);
        ::unlink((*target / move_marker).c_str());
        ::unlink((*target / install_lock_file).c_str());
        ::rmdir(target->c_str());
    }
}

}  // namespace

void finish_interrupted_move(const fs::path& data_root, const fs::path& app_dir) {
    const fs::path note = app_dir / move_note, marker = data_root / move_marker;
    if (!is_there(note) && !is_there(marker) && !is_there(data_root / cleanup_marker)) return;
    // Before the switch a live move holds the data root's lock, after it the old root's and
    // the data root's, its target; the marks are read once that lock is ours.
    auto if_free = [](const fs::path& root, fsutil::LockMakes makes) -> std::optional<fsutil::LockHold> {
        auto held = hold_unless_busy(root, makes);
        if (!held || !*held) return std::nullopt;
        return std::move(**held);
    };
    auto ours = if_free(data_root, fsutil::LockMakes::file);
    if (!ours) return;
    const std::optional<fs::path> target = named_apart(note, data_root), old_root = named_apart(marker, data_root);
    std::optional<fsutil::LockHold> target_held, old_held;
    if (target && !(target_held = if_free(*target, fsutil::LockMakes::nothing))) return;
    if (old_root && !(old_held = if_free(*old_root, fsutil::LockMakes::nothing))) return;

    drop_unswitched_move(target, app_dir);
    // Dropped once its target is settled, so that a start cut short finds it again.
    ::unlink(note.c_str());
    ::unlink((data_root / cleanup_marker).c_str());
    if (old_root) {
        auto names_us = fsutil::read_file(*old_root / cleanup_marker, marker_max_bytes);
        if (names_us && fs::path(*names_us) == data_root) finish_cleanup(*old_root, same_folder(*old_root, app_dir));
    }
    // In the root in use the marker has done its work, whatever was found; dropped last, so
    // that a start cut short finds it again.
    ::unlink(marker.c_str());
}

std::vector<std::string_view> existing_entries(const fs::path& dir) {
    std::vector<std::string_view> out;
    for (std::string_view entry : data_root_entries)
        if (exists_following_links(dir / entry)) out.push_back(entry);
    return out;
}

}  // namespace qelm::datadir
