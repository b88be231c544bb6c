/*
 * Reads, verifies and writes mod packages: ZIP archives with the metadata document at their root
 * and an optional integrity list that maps each other file to its SHA-256. read_package opens the
 * archive on a descriptor and checks the metadata through read_metadata. When the list is present,
 * it also streams the list and every stored entry through a hasher, so each stored file must be
 * listed and must match, and each listed path must be stored. read_package_metadata stops after
 * the metadata. hash_package digests a whole file with offset reads and can copy it as it goes.
 * pack_package writes the list in the same two-space form that read_list parses.
 */
#include "records/mods/package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "platform/zip.hpp"

namespace qelm::mods {
namespace {

constexpr std::string_view metadata_name = "qelm.mod.json";
constexpr std::string_view list_name = "META-INF/qelm.sha256";
// A metadata document is a few hundred bytes; anything near this is a hostile package,
// refused before it is decompressed further or parsed.
constexpr std::uint64_t max_metadata_bytes = 1ull << 20;
// The integrity list holds a line per file: a few kilobytes. The same bound holds it.
constexpr std::uint64_t max_list_bytes = 1ull << 20;

// Maps a ZIP read failure onto the package's errors: an entry over its cap keeps the ZIP wording,
// a cancelled read stays a cancellation, and anything else is an I/O error.
AppError read_error(const zip::ReadError& e) {
    if (e.kind == zip::ReadError::Kind::too_large) return AppError::from_zip(e.message);
    if (e.kind == zip::ReadError::Kind::cancelled) return AppError::cancelled();
    return AppError::io(e.message);
}

// Reads one entry whole as UTF-8 text, with the package's errors; a longer one is not a
// valid package.
Status read_text_entry(zip::Archive::Entry& entry, std::string& out, std::uint64_t max_bytes) {
    auto r = entry.read_all(out, max_bytes);
    if (!r) return fail(read_error(r.error()));
    // Invalid text fails as an I/O error, like a failed read, so the JSON decoder only ever sees
    // valid UTF-8.
    if (!text::is_valid_utf8(out)) return fail(AppError::io("stream did not contain valid UTF-8"));
    return {};
}

// The SHA-256 of an entry's content, digested as it is decompressed: a large entry is
// never held in memory.
Result<std::string> entry_digest(zip::Archive::Entry& entry) {
    crypto::Hasher hasher(crypto::Digest::sha256);
    // Each decompressed piece goes straight into the hasher, so memory holds one piece at a time
    // whatever the entry's size, and the total is bounded by max_entry_bytes.
    auto r = entry.read_each([&](std::string_view piece) { hasher.update(piece); }, max_entry_bytes);
    if (!r) return fail(read_error(r.error()));
    return hasher.hex();
}

// Makes list paths and stored names compare alike whichever separator they use: "mods\\a.jar"
// becomes "mods/a.jar".
std::string slashes(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// The integrity list, read line by line as it is decompressed and never whole: path ->
// lower-case digest, the last line of a path winning. A longer list is not a valid package.
Result<std::map<std::string, std::string>> read_list(zip::Archive::Entry& entry) {
    std::map<std::string, std::string> out;
    std::string line;  // the line being gathered
    // The callback returns nothing, so failures are only flagged; once a flag is set, later lines
    // are skipped and the verdict is given after the read.
    bool bad_text = false;
    bool malformed = false;
    auto take_line = [&] {
        if (!text::is_valid_utf8(line)) bad_text = true;
        // Lines that are empty or only white space are ignored and are not malformed.
        if (bad_text || malformed || text::trim(line).empty()) return;
        std::string_view l = line;
        // The two-space separator of sha256sum output: "ab12  mods/x.jar" gives digest "ab12" for
        // path "mods/x.jar", and a line with a single space between them is malformed.
        auto sep = l.find("  ");
        if (sep == std::string_view::npos) {
            malformed = true;
            return;
        }
        std::string digest = text::ascii_lower(text::trim(l.substr(0, sep)));
        out.insert_or_assign(slashes(text::trim(l.substr(sep + 2))), std::move(digest));
    };
    auto r = entry.read_each(
        [&](std::string_view piece) {
            // A line may span pieces, so each newline completes the gathered line, and the text
            // after the last newline stays in `line` to be continued by the next piece.
            for (auto nl = piece.find('\n'); nl != std::string_view::npos; nl = piece.find('\n')) {
                line.append(piece.substr(0, nl));
                take_line();
                line.clear();
                piece.remove_prefix(nl + 1);
            }
            line.append(piece);
        },
        max_list_bytes);
    if (!r) return fail(read_error(r.error()));
    // The last line need not end in a newline, so whatever is left is taken once the read is done.
    take_line();
    // Bad text is reported ahead of a malformed line when both occurred.
    if (bad_text) return fail(AppError::io("stream did not contain valid UTF-8"));
    if (malformed) return fail(AppError::integrity("malformed META-INF/qelm.sha256"));
    return out;
}

}  // namespace

// Checks bytes, not characters, so any non-ASCII byte fails: "my-mod_2" passes, while "2mod", "a"
// (too short) and "Mod" fail.
bool is_valid_mod_id(std::string_view id) {
    if (id.size() < 2 || id.size() > 64) return false;
    if (id[0] < 'a' || id[0] > 'z') return false;
    for (char c : id.substr(1)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

// The metadata document of an archive that opened, checked as a package's must be.
Result<ModMetadata> read_metadata(const zip::Archive& archive) {
    std::string content;
    // A missing metadata entry and one that cannot be opened give the same refusal.
    auto not_a_mod = [] { return AppError::invalid("This file is not a Qelm mod (no qelm.mod.json at its root)"); };
    auto meta_index = archive.locate(metadata_name);
    if (!meta_index) return fail(not_a_mod());
    auto meta_entry = archive.open_entry(*meta_index);
    if (!meta_entry) return fail(not_a_mod());
    TRY(read_text_entry(*meta_entry, content, max_metadata_bytes));

    json::Decoded<ModMetadata> decoded = json::decode_text<ModMetadata>(content);
    if (!decoded) return fail(AppError::invalid(fmt::format("qelm.mod.json is invalid: {}", decoded.error())));
    ModMetadata meta = std::move(*decoded);
    if (!is_valid_mod_id(meta.id)) return fail(AppError::invalid(fmt::format("Invalid mod id `{}`", meta.id)));
    // A version made only of white space counts as none.
    if (text::trim(meta.version).empty()) return fail(AppError::invalid("qelm.mod.json has no version"));
    return meta;
}

Result<ModMetadata> read_archive(const std::expected<zip::Archive, std::string>& archive) {
    if (!archive) return fail(AppError::from_zip(archive.error()));
    ModMetadata meta = TRY(read_metadata(*archive));

    auto list_index = archive->locate(list_name);
    // Without a list, or with one that cannot be opened, the package is accepted on its metadata
    // alone.
    if (!list_index) return meta;
    auto list_entry = archive->open_entry(*list_index);
    if (!list_entry) return meta;
    auto listed = TRY(read_list(*list_entry));

    // Each found name is erased from `listed`. A second stored entry with the same normalized name
    // therefore fails as unlisted, and whatever remains after the loop is listed but not stored.
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->open_entry(i);
        if (!entry) return fail(AppError::from_zip(entry.error()));
        std::string stored = archive->name(i);
        // Directory entries carry no content and need no line in the list.
        if (stored.ends_with('/') || stored.ends_with('\\')) continue;
        std::string name = slashes(stored);
        // The list cannot hold its own digest, so it is exempt from itself.
        if (name == list_name) continue;
        auto it = listed.find(name);
        if (it == listed.end())
            return fail(AppError::integrity(fmt::format("entry `{}` is not listed in META-INF/qelm.sha256", name)));
        std::string digest = std::move(it->second);
        listed.erase(it);
        // The entry is decompressed and hashed only after its name has been found in the list.
        if (TRY(entry_digest(*entry)) != digest)
            return fail(AppError::integrity(
                fmt::format("entry `{}` does not match its SHA-256 - the package was modified after it was packed",
                            name)));
    }
    // Only the first leftover path in map order is named.
    if (!listed.empty())
        return fail(
            AppError::integrity(fmt::format("listed entry `{}` is missing from the package", listed.begin()->first)));
    return meta;
}

}  // namespace

AppError package_too_large() { return AppError::invalid("mod package is too large"); }

Result<ModMetadata> read_package(files::UniqueFd package) {
    // The descriptor is released only when the archive opened; on failure UniqueFd still owns it,
    // and read_archive reports the open error.
    auto archive = zip::Archive::open_fd(package.get());
    if (archive) (void)package.release();  // the archive owns it now
    return read_archive(archive);
}

Result<ModMetadata> read_package_metadata(files::UniqueFd package) {
    auto archive = zip::Archive::open_fd(package.get());
    // Same open as read_package, but no list or entry beyond the metadata is read.
    if (!archive) return fail(AppError::from_zip(archive.error()));
    (void)package.release();
    return read_metadata(*archive);
}

Result<std::string> hash_package(int fd, const std::filesystem::path& shown, const int* copy,
                                 const std::filesystem::path& copy_shown) {
    auto too_large = [] { return fail(package_too_large()); };
    struct stat st {};
    // fstat refuses a file already over the cap before anything is read.
    if (::fstat(fd, &st) != 0) return fail(AppError::from_errno(errno, shown.native()));
    if (static_cast<std::uint64_t>(st.st_size) > max_package_bytes) return too_large();
    crypto::Hasher hasher(crypto::Digest::sha256);
    // Reads in 1 MiB pieces at explicit offsets, which leaves the descriptor's own offset
    // untouched, and retries at the same offset on EINTR.
    std::vector<char> buf(1 << 20);
    std::uint64_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(AppError::from_errno(errno, shown.native()));
        if (n == 0) break;
        at += static_cast<std::uint64_t>(n);
        if (at > max_package_bytes) return too_large();  // it grew meanwhile
        std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        hasher.update(piece);
        // The copy gets exactly the bytes that were hashed, and a failed write ends the whole
        // call.
        if (copy) TRY(files::write_all(*copy, piece, copy_shown));
    }
    return hasher.hex();
}

Result<std::string> pack_package(const std::vector<PackageFile>& files) {
    zip::Writer w;
    std::string list;
    for (const auto& f : files) {
        // Each line is "<hex>  <name>\n" in the order of the given files; the list is added after
        // all of them, so it never lists itself.
        list += fmt::format("{}  {}\n", crypto::sha256_hex(f.content), f.name);
        w.add(f.name, f.content);
    }
    w.add(std::string(list_name), std::move(list));
    auto bytes = w.finish();
    if (!bytes) return fail(AppError::internal(fmt::format("could not pack the package: {}", bytes.error())));
    return std::move(*bytes);
}

}  // namespace qelm::mods
