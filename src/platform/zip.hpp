#pragma once
// ZIP archives: reading entries of an archive in a file by name or in central-directory order,
// never the whole archive in memory, and writing small archives with a fixed date so that
// equal content gives equal bytes. Whatever streams an entry or a file looks at the calling
// thread's stop (`runtime::StopScope`) before each piece of at most 256 KiB, so a cancel ends
// it soon whatever the entry's size.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::zip {

// The most one entry may hold once decompressed.
inline constexpr std::uint64_t max_entry_bytes = 512ull << 20;

struct ReadError {
    enum class Kind : std::uint8_t { failed, too_large, cancelled } kind;
    std::string message;  // the archive library's description
};

// What an entry's content is known by without decompressing it.
struct EntryCheck {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;  // CRC-32
};

// Whether an open file holds content of that size and CRC-32, read from where it stands; a
// file that cannot be read never does. A stop ends the check as `cancelled`.
std::expected<bool, ReadError> file_matches(int fd, const EntryCheck& check);

class Archive {
public:
    // Reads an archive from an open file, entry by entry as they are asked for. The
    // archive owns the descriptor once this succeeds; on failure the caller still does.
    // A failure is the library's text.
    static std::expected<Archive, std::string> open_fd(int fd);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    std::size_t size() const;
    // The stored name of an entry (UTF-8; older code-page names are converted).
    std::string name(std::size_t index) const;
    // The index of the entry with exactly this stored name.
    std::optional<std::size_t> locate(std::string_view name) const;

    class Entry {
    public:
        Entry(Entry&&) noexcept;
        Entry& operator=(Entry&&) noexcept;
        ~Entry();
        // Replaces `out` with the whole decompressed content; a checksum mismatch is a
        // read failure. Content longer than `max_bytes` stops the read as too_large, a stop of
        // the calling thread as cancelled.
        std::expected<void, ReadError> read_all(std::string& out, std::uint64_t max_bytes);
        // The same, handing the content on piece by piece instead of keeping it; answers
        // its length.
        std::expected<std::uint64_t, ReadError> read_each(const std::function<void(std::string_view)>& sink,
                                                          std::uint64_t max_bytes);
        // The same, writing each piece to an open file as it comes, so an entry never stands
        // whole in memory; a failed write is a read failure. A failure's message names `shown`,
        // the file's path.
        std::expected<std::uint64_t, ReadError> write_to(int fd, const std::filesystem::path& shown,
                                                         std::uint64_t max_bytes);

    private:
        friend class Archive;
        explicit Entry(void* file) : file_(file) {}
        // Hands on the content piece by piece until `sink` answers false.
        std::expected<std::uint64_t, ReadError> read_pieces(const std::function<bool(std::string_view)>& sink,
                                                            std::uint64_t max_bytes);
        void* file_;
    };
    // Opens an entry for reading (fails for encrypted or unsupported entries).
    std::expected<Entry, std::string> open_entry(std::size_t index) const;

    // The size and CRC-32 that the central directory gives an entry; none when it lacks either.
    std::optional<EntryCheck> check_of(std::size_t index) const;

private:
    explicit Archive(void* za) : za_(za) {}
    void* za_;
};

// Builds an archive in memory. Every entry gets the same DOS date (1980-01-01 00:00), set
// as a DOS date rather than converted from local time, so the bytes never depend on the
// clock or the time zone.
class Writer {
public:
    struct Options {
        int deflate_level = 9;  // 1..9
        // Unix permission bits for file entries, written with Unix as the producing system;
        // none leaves the library's default attributes.
        std::optional<std::uint16_t> unix_mode;
    };

    Writer();
    explicit Writer(Options options);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Adds a file (deflated, or stored when `compress` is false) under a stored name.
    void add(std::string name, std::string content, bool compress = true);
    // A folder entry; the name should end in "/".
    void add_dir(std::string name);
    std::expected<std::string, std::string> finish();

private:
    struct Item {
        std::string name;
        std::string content;
        bool compress;
        bool dir;
    };
    Options options_;
    std::vector<Item> items_;
};

}  // namespace qelm::zip
