#include "records/datadir/folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
    // Checked, moved to and named in the pointer as the folder it leads to, never as typed, so a
    // move never makes a folder the path only passes through ("new" of "new/../data"), nor does
    // every start after it. Where the system would not reach a folder (a file on the way, a link
    // that leads nowhere), none can be made there either.
    auto leads_to = files::leads_to(fs::path(std::string(trimmed)));
    if (!leads_to) return fail(cannot_write());
    const fs::path& proposed = *leads_to;

    struct stat st;
    if (::stat(proposed.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return fail(AppError::invalid("That path is a file, not a folder"));
    if (is_protected_location(proposed, env))
        return fail(AppError::invalid("Program Files and the Windows folder are not writable - pick another folder"));

    // Where both lead: a folder reached through a link into the data root would be copied into
    // itself until the names grow too long.
    auto root = files::leads_to(data_root);
    TRY(check_apart(proposed, root ? *root : without_trailing_separator(data_root.lexically_normal())));

    // What an interrupted move left is cleared by the next move, so it does not count.
    if (is_move_leftover(proposed) || is_cleanup_leftover(proposed)) return proposed;
    for (std::string_view entry : data_root_entries)
        if (exists_following_links(proposed / entry))
            return fail(
                AppError::invalid(fmt::format("That folder already contains \"{}\" - pick an empty folder", entry)));
    return proposed;
}

AppError cannot_write() { return AppError::invalid("Can't write to that folder"); }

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

// A mark's fields, split at NUL.
std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t end; (end = text.find('\0')) != std::string_view::npos; text.remove_prefix(end + 1))
        out.push_back(text.substr(0, end));
    out.push_back(text);
    return out;
}

// The folder a marker names, when it names one apart from `root`.
std::optional<fs::path> named_apart(const fs::path& marker, const fs::path& root) {
    auto named = fsutil::read_file(marker, marker_max_bytes);
    if (!named) return std::nullopt;
    fs::path p(std::string(fields(*named).front()));
    if (!p.is_absolute() || same_folder(p, root)) return std::nullopt;
    return p;
}

// The note of a move whose target is apart from `root`.
std::optional<MoveNote> note_apart(const fs::path& note, const fs::path& root) {
    auto text = fsutil::read_file(note, marker_max_bytes);
    if (!text) return std::nullopt;
    MoveNote n = MoveNote::from_text(*text);
    if (!n.target.is_absolute() || same_folder(n.target, root)) return std::nullopt;
    return n;
}

// The temporary files of the installed-builds index a move writes.
bool is_index_temporary(std::string_view name) { return fsutil::temporary_name.stem_of(name) == "installed"; }

}  // namespace

fs::path without_trailing_separator(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

std::string MoveNote::text() const {
    using namespace std::literals;
    return target.native() + "\0"s + std::to_string(made_folders) + "\0"s + (makes_lock_file ? "lock" : "") + "\0"s +
           token;
}

MoveNote MoveNote::from_text(std::string_view text) {
    std::vector<std::string_view> f = fields(text);
    f.resize(4);
    MoveNote n{.target = fs::path(std::string(f[0])), .makes_lock_file = f[2] == "lock", .token = std::string(f[3])};
    std::from_chars(f[1].data(), f[1].data() + f[1].size(), n.made_folders);
    return n;
}

std::string MoveNote::marker_text(const fs::path& old_root) const {
    using namespace std::literals;
    return old_root.native() + "\0"s + token;
}

void take_back_move(const MoveNote& note, const fsutil::LockHold& lock) {
    const fs::path target = without_trailing_separator(note.target.lexically_normal());
    auto marker = fsutil::read_file(target / move_marker, marker_max_bytes);
    if (marker && !note.token.empty() && fields(*marker).back() == note.token) {
        for (std::string_view e : data_root_entries) (void)fsutil::remove_tree(target / e);
        fsutil::remove_abandoned(target, is_index_temporary);
        // After the copy, so that a take-back cut short stays marked.
        ::unlink((target / move_marker).c_str());
    }
    ::unlink((target / probe_file).c_str());
    // Never another's: only the file this process holds, and only where the move made it.
    if (note.makes_lock_file) lock.remove_file();
    fs::path p = target;
    for (unsigned i = 0; i < note.made_folders && p.has_relative_path(); ++i, p = p.parent_path())
        if (::rmdir(p.c_str()) != 0 && errno != ENOENT) break;
}

namespace {

// The hold of `root`'s install lock, taken without waiting; none while another holds it or it
// cannot be taken.
std::optional<fsutil::LockHold> if_free(const fs::path& root, fsutil::LockMakes makes) {
    auto held = hold_unless_busy(root, makes);
    if (!held || !*held) return std::nullopt;
    return std::move(**held);
}

bool has_move_marks(const fs::path& data_root, const fs::path& app_dir) {
    return is_there(app_dir / move_note) || is_there(data_root / move_marker) || is_there(data_root / cleanup_marker);
}

}  // namespace

bool settle_moves(const fs::path& data_root, const fs::path& app_dir) {
    const fs::path note_file = app_dir / move_note, marker = data_root / move_marker;
    if (!has_move_marks(data_root, app_dir)) return true;
    // Before the switch a live move holds the data root's lock (the caller's), after it the old
    // root's and the data root's, its target; the marks are read once those locks are ours.
    const std::optional<MoveNote> note = note_apart(note_file, data_root);
    const std::optional<fs::path> old_root = named_apart(marker, data_root);
    std::optional<fsutil::LockHold> target_held, old_held;
    if (note && !(target_held = if_free(note->target, fsutil::LockMakes::nothing))) return false;
    if (old_root && !(old_held = if_free(*old_root, fsutil::LockMakes::nothing))) return false;

    if (note) take_back_move(*note, *target_held);
    // Dropped once its target is settled, so that a start cut short finds it again.
    ::unlink(note_file.c_str());
    ::unlink((data_root / cleanup_marker).c_str());
    if (old_root) {
        auto names_us = fsutil::read_file(*old_root / cleanup_marker, marker_max_bytes);
        if (names_us && fs::path(*names_us) == data_root) finish_cleanup(*old_root, same_folder(*old_root, app_dir));
    }
    // In the root in use the marker has done its work, whatever was found; dropped last, so
    // that a start cut short finds it again.
    ::unlink(marker.c_str());
    return true;
}

void finish_interrupted_move(const fs::path& data_root, const fs::path& app_dir) {
    if (!has_move_marks(data_root, app_dir)) return;
    if (auto ours = if_free(data_root, fsutil::LockMakes::file)) (void)settle_moves(data_root, app_dir);
}

std::vector<std::string_view> existing_entries(const fs::path& dir) {
    std::vector<std::string_view> out;
    for (std::string_view entry : data_root_entries)
        if (exists_following_links(dir / entry)) out.push_back(entry);
    return out;
}

}  // namespace qelm::datadir
