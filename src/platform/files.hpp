#pragma once
// Whole-file reading and full writes over POSIX descriptors: the file routines every layer
// may use.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace qelm::files {

// An open descriptor, closed when the holder goes.
struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd();
};

// The most a stored JSON document may hold; a longer one counts as damaged.
inline constexpr std::uint64_t max_document_bytes = 64ull << 20;

// Reads a whole regular file (links followed). Anything else (a folder, a pipe, a device)
// and a file longer than `max_bytes` are refused as `io`, so a read can never hang or
// grow without bound.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uint64_t max_bytes = max_document_bytes);

// Writes every byte to an open file descriptor (short writes and interruptions retried).
Status write_all(int fd, std::string_view data);

}  // namespace qelm::files
