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
#include "platform/files.hpp"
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
Result<bool> file_matches_hash(const std::filesystem::path& path, const ExpectedHash& expected);

// The whole-file reader and the full write live in platform; their names here are the ones
// the rest of the program knows them by.
using files::read_file;
using files::write_all;

// The text after the last "." of a file name; none when there is no "." or the only
// "." is the first character (".json" has no extension).
std::optional<std::string_view> file_extension(std::string_view file_name);
// Whether a path's file name has exactly this extension (byte for byte, case-sensitive).
bool has_extension(const std::filesystem::path& path, std::string_view ext);

// Writes pretty JSON to "<target>.json.tmp"-style temporary, flushes it, then renames it over the target.
Status write_json_atomic(const std::filesystem::path& target, const json::Value& value);
// The temporary path write_json_atomic uses for a target.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

}  // namespace qelm::fsutil
