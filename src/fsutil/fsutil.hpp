#pragma once
// Small shared file and time routines. Every JSON file of the launcher is written by
// write_json_atomic; callers keep two writes of the same file apart themselves.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/json_fwd.hpp"

namespace qelm::fsutil {

enum class HashKind { Sha256, Sha1 };

struct ExpectedHash {
    HashKind kind;
    std::string hex;  // any letter case
};

std::uint64_t now_unix();
// Whole Unix seconds of a point in time; 0 for anything before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::string format_rfc3339(std::uint64_t unix_seconds);
std::uint16_t current_year();

// Lowercase hexadecimal digest, read in 1 MiB pieces on the blocking pool.
Result<std::string> hash_file(const std::filesystem::path& path, HashKind kind);
// The same on the calling thread, for code that already runs on the blocking pool.
Result<std::string> hash_file_here(const std::filesystem::path& path, HashKind kind);
// A lowercase digest against an expected one in any letter case.
bool digest_matches(std::string_view actual, std::string_view expected_hex);
Result<bool> file_matches_hash(const std::filesystem::path& path, const ExpectedHash& expected);

// Reads a whole regular file (links followed). Anything else (a folder, a pipe, a device)
// and a file longer than `max_bytes` are refused as `io`, so a read can never hang or
// grow without bound.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uint64_t max_bytes = UINT64_MAX);

// The text after the last "." of a file name; none when there is no "." or the only
// "." is the first character (".json" has no extension).
std::optional<std::string_view> file_extension(std::string_view file_name);
// Whether a path's file name has exactly this extension (byte for byte, case-sensitive).
bool has_extension(const std::filesystem::path& path, std::string_view ext);

// Writes every byte to an open file descriptor (short writes and interruptions retried).
Status write_all(int fd, std::string_view data);
// Creates or truncates a file (mode 0o666 before the umask) and writes the bytes.
Status write_file(const std::filesystem::path& path, std::string_view data);

// Keeps a damaged file for the player: renames it to "{name}.bad-{unix time}" beside
// itself. Answers the new path.
Result<std::filesystem::path> move_aside(const std::filesystem::path& file);

// Writes pretty JSON to "<target>.json.tmp"-style temporary, flushes it, then renames it over the target.
Status write_json_atomic(const std::filesystem::path& target, const json::Value& value);
// The temporary path write_json_atomic uses for a target.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

}  // namespace qelm::fsutil
