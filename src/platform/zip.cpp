/*
 * Reads zip archives from an open file descriptor and builds new ones in memory through libzip,
 * with zlib's CRC-32 used to compare a file on disk against an entry's recorded size and checksum.
 * Archive holds the library handle, and open_entry hands out an Entry whose reads all go through
 * read_pieces. That loop pulls fixed-size pieces, looks at the stop before each one and enforces a
 * byte limit. read_all, read_each and write_to differ only in what their sink does with each
 * piece. Writer only collects items until finish, which builds the archive on a memory buffer and
 * reads the finished bytes back out of it.
 */
#include "platform/zip.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/stop_scope.hpp"

namespace qelm::zip {
namespace {

zip_t* za_of(void* p) { return static_cast<zip_t*>(p); }

// Finalises the error after copying its message, so each caller that passes its error through here
// needs no zip_error_fini of its own.
std::string error_text(zip_error_t* e) {
    std::string s = zip_error_strerror(e);
    zip_error_fini(e);
    return s;
}

// An archive over a memory buffer (`data` null: an empty one to write into) and the
// buffer's source; on a failure the source is freed and the text says why.
struct OnBuffer {
    zip_t* archive;
    zip_source_t* source;
};
// The buffer source is created with freep 0, so the library never frees `data`. If opening the
// archive fails, the source was not taken over and is freed here.
std::expected<OnBuffer, std::string> open_on_buffer(const void* data, zip_uint64_t size, int flags) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(data, size, 0, &err);
    if (!src) return std::unexpected(error_text(&err));
    zip_t* za = zip_open_from_source(src, flags, &err);
    if (!za) {
        zip_source_free(src);
        return std::unexpected(error_text(&err));
    }
    zip_error_fini(&err);
    return OnBuffer{za, src};
}

// The most that is read between two looks at the stop.
constexpr std::size_t piece_bytes = 1 << 18;

ReadError cancelled() { return ReadError{ReadError::Kind::cancelled, "cancelled"}; }

constexpr zip_uint16_t fixed_dos_time = 0;
// DOS dates pack the year since 1980 from bit 9, the month from bit 5 and the day in the low bits:
// 0, 1 and 1 give 33.
constexpr zip_uint16_t fixed_dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01

}  // namespace

std::expected<Archive, std::string> Archive::open_fd(int fd) {
    struct stat st {};
    // When fstat fails this check is skipped and zip_fdopen alone decides.
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {  // read as a new, empty archive otherwise
        zip_error_t err;
        zip_error_init_with_code(&err, ZIP_ER_NOZIP);
        return std::unexpected(error_text(&err));
    }
    int code = 0;
    zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!za) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        return std::unexpected(error_text(&err));
    }
    return Archive(za);
}

// The moved-from object is left empty, so only one destructor discards the handle; move assignment
// swaps instead, and the old handle is discarded with `o`.
Archive::Archive(Archive&& o) noexcept : za_(o.za_) { o.za_ = nullptr; }
Archive& Archive::operator=(Archive&& o) noexcept {
    std::swap(za_, o.za_);
    return *this;
}
Archive::~Archive() {
    if (za_) zip_discard(za_of(za_));
}

std::size_t Archive::size() const {
    // A negative count from the library reads as an archive with no entries.
    zip_int64_t n = zip_get_num_entries(za_of(za_), 0);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::string Archive::name(std::size_t index) const {
    const char* n = zip_get_name(za_of(za_), index, ZIP_FL_ENC_GUESS);
    // An index with no name gives an empty string.
    return n ? std::string(n) : std::string();
}

std::optional<std::size_t> Archive::locate(std::string_view name) const {
    std::string n(name);  // the library wants a terminated text
    // A name with an embedded NUL would be cut short at the terminator and match a different
    // entry, so it is reported as absent.
    if (n.find('\0') != std::string::npos) return std::nullopt;
    zip_int64_t i = zip_name_locate(za_of(za_), n.c_str(), ZIP_FL_ENC_GUESS);
    if (i < 0) return std::nullopt;
    return static_cast<std::size_t>(i);
}

std::expected<Archive::Entry, std::string> Archive::open_entry(std::size_t index) const {
    zip_file_t* f = zip_fopen_index(za_of(za_), index, 0);
    if (!f) return std::unexpected(std::string(zip_error_strerror(zip_get_error(za_of(za_)))));
    return Entry(f);
}

std::optional<EntryCheck> Archive::check_of(std::size_t index) const {
    zip_stat_t sb;
    zip_stat_init(&sb);
    if (zip_stat_index(za_of(za_), index, 0, &sb) != 0) return std::nullopt;
    // Both size and CRC must be known, since file_matches compares both.
    if ((sb.valid & ZIP_STAT_SIZE) == 0 || (sb.valid & ZIP_STAT_CRC) == 0) return std::nullopt;
    return EntryCheck{sb.size, sb.crc};
}

// Answers false, not an error, on a size mismatch, a failed fstat or a failed read; only a stop is
// an error. Reading starts at the descriptor's current offset, in 64 KiB blocks: a 100 KiB file
// takes one block of 64 KiB, then one of 36 KiB.
std::expected<bool, ReadError> file_matches(int fd, const EntryCheck& check) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != check.size) return false;
    uLong crc = ::crc32(0, nullptr, 0);
    unsigned char buf[1 << 16];
    for (;;) {
        if (runtime::StopScope::stop_requested()) return std::unexpected(cancelled());
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        crc = ::crc32(crc, buf, static_cast<uInt>(n));
    }
    return crc == check.crc;
}

Archive::Entry::Entry(Entry&& o) noexcept : file_(o.file_) { o.file_ = nullptr; }
Archive::Entry& Archive::Entry::operator=(Entry&& o) noexcept {
    std::swap(file_, o.file_);
    return *this;
}
Archive::Entry::~Entry() {
    if (file_) zip_fclose(static_cast<zip_file_t*>(file_));
}

std::expected<void, ReadError> Archive::Entry::read_all(std::string& out, std::uint64_t max_bytes) {
    // Cleared first, so after a failure `out` holds only the pieces read before it.
    out.clear();
    auto n = read_each([&](std::string_view piece) { out.append(piece); }, max_bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

std::expected<std::uint64_t, ReadError> Archive::Entry::read_each(const std::function<void(std::string_view)>& sink,
                                                                  std::uint64_t max_bytes) {
    return read_pieces(
        [&](std::string_view piece) {
            sink(piece);
            return true;
        },
        max_bytes);
}

std::expected<std::uint64_t, ReadError> Archive::Entry::write_to(int fd, const std::filesystem::path& shown,
                                                                 std::uint64_t max_bytes) {
    std::optional<AppError> write_error;
    auto n = read_pieces(
        [&](std::string_view piece) {
            auto w = files::write_all(fd, piece, shown);
            // Returning false makes read_pieces stop and report success, so the saved error is
            // what turns that stop into a failure below.
            if (!w) write_error = std::move(w.error());
            return w.has_value();
        },
        max_bytes);
    if (write_error) return std::unexpected(ReadError{ReadError::Kind::failed, write_error->text()});
    // Only read failures get the path prefixed; too_large and cancelled keep their own text.
    if (!n && n.error().kind == ReadError::Kind::failed) n.error().message = shown.native() + ": " + n.error().message;
    return n;
}

std::expected<std::uint64_t, ReadError> Archive::Entry::read_pieces(const std::function<bool(std::string_view)>& sink,
                                                                    std::uint64_t max_bytes) {
    auto* f = static_cast<zip_file_t*>(file_);
    std::vector<char> buf(piece_bytes);
    std::uint64_t total = 0;
    for (;;) {
        if (runtime::StopScope::stop_requested()) return std::unexpected(cancelled());
        zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0)
            return std::unexpected(ReadError{ReadError::Kind::failed, zip_error_strerror(zip_file_get_error(f))});
        if (n == 0) return total;
        // The limit is checked before the sink sees the piece. With a 300 KiB limit, the first 256
        // KiB piece is handed on, but the second would bring the total to 512 KiB, so the read
        // ends too_large after 256 KiB were delivered.
        if (total + static_cast<std::uint64_t>(n) > max_bytes)
            return std::unexpected(ReadError{ReadError::Kind::too_large, "entry too large"});
        total += static_cast<std::uint64_t>(n);
        // A sink that declines a piece ends the read early, with that piece counted in the total.
        if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return total;
    }
}

Writer::Writer() = default;
Writer::Writer(Options options) : options_(options) {}
Writer::~Writer() = default;

void Writer::add(std::string name, std::string content, bool compress) {
    // Nothing reaches the library here; names and contents wait in items_ until finish.
    items_.push_back({std::move(name), std::move(content), compress, false});
}

void Writer::add_dir(std::string name) { items_.push_back({std::move(name), {}, false, true}); }

std::expected<std::string, std::string> Writer::finish() {
    auto opened = open_on_buffer(nullptr, 0, ZIP_TRUNCATE);
    if (!opened) return std::unexpected(std::move(opened.error()));
    zip_t* za = opened->archive;
    zip_source_t* out = opened->source;
    zip_source_keep(out);  // we read the result from it after closing the archive
    // Discarding writes nothing out, and freeing `out` drops the reference added by
    // zip_source_keep.
    auto abandon = [&](std::string why) {
        zip_discard(za);
        zip_source_free(out);
        return std::unexpected(std::move(why));
    };
    for (const Item& it : items_) {
        zip_int64_t idx;
        if (it.dir) {
            idx = zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // With freep 0 the source points at the item's content, so items_ must not change
            // before zip_close reads it.
            zip_source_t* s = zip_source_buffer(za, it.content.data(), it.content.size(), 0);
            if (!s) return abandon(zip_strerror(za));
            idx = zip_file_add(za, it.name.c_str(), s, ZIP_FL_ENC_UTF_8);
            // A source that could not be added still belongs to the caller.
            if (idx < 0) zip_source_free(s);
        }
        if (idx < 0) return abandon(zip_strerror(za));
        auto i = static_cast<zip_uint64_t>(idx);
        if (!it.dir && zip_set_file_compression(za, i, it.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                                static_cast<zip_uint32_t>(options_.deflate_level)) != 0)
            return abandon(zip_strerror(za));
        if (!it.dir && options_.unix_mode) {
            // 0100000 is the regular-file type in octal, and the mode goes in the upper 16 bits:
            // mode 0644 gives 0x81A40000. Directories get no attributes.
            zip_uint32_t attributes = (0100000u | *options_.unix_mode) << 16;  // a regular file
            if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attributes) != 0)
                return abandon(zip_strerror(za));
        }
        // Every item, directories included, carries the same fixed time, so the output does not
        // depend on when it was built.
        if (zip_file_set_dostime(za, i, fixed_dos_time, fixed_dos_date, 0) != 0) return abandon(zip_strerror(za));
    }
    // A failed close leaves the archive open, so it still has to be discarded.
    if (zip_close(za) != 0) return abandon(zip_strerror(za));

    std::string bytes;
    zip_stat_t st;
    zip_stat_init(&st);
    // After the close, the kept source holds the finished archive, and its stat gives the
    // archive's size.
    if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0) {
        std::string why = zip_error_strerror(zip_source_error(out));
        zip_source_free(out);
        return std::unexpected(why);
    }
    bytes.resize(static_cast<std::size_t>(st.size));
    // The whole archive is read in one call; getting fewer bytes than the stat reported counts as
    // a failure.
    zip_int64_t got = zip_source_read(out, bytes.data(), bytes.size());
    zip_source_close(out);
    zip_source_free(out);
    if (got < 0 || static_cast<std::uint64_t>(got) != st.size)
        return std::unexpected(std::string("short read of the archive"));
    return bytes;
}

}  // namespace qelm::zip
