#pragma once
// The mod package (".qelmm"): a ZIP archive with "qelm.mod.json" at its root and an
// optional integrity list "META-INF/qelm.sha256" covering every other file in it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "records/api/types/mod_metadata.hpp"

namespace qelm::mods {

// The largest decompressed entry a package may hold; a bigger one is refused unread.
inline constexpr std::uint64_t max_entry_bytes = 512ull << 20;

// 2 to 64 bytes: a lower-case ASCII letter, then lower-case letters, digits, "_" or "-".
bool is_valid_mod_id(std::string_view id);

// The largest package file the launcher reads.
inline constexpr std::uint64_t max_package_bytes = 512ull << 20;
// `invalid` "mod package is too large": a file over `max_package_bytes`.
AppError package_too_large();

// Verifies the package in an open file and answers its metadata. Its entries are read as
// they are needed, so a package is never whole in memory; there is no reader of a package
// held in memory.
Result<ModMetadata> read_package(files::UniqueFd package);
// The metadata alone, as `read_package` reads and checks it, with no entry verified: what the
// package says it is, at the cost of its directory and one small entry.
Result<ModMetadata> read_package_metadata(files::UniqueFd package);

// The SHA-256 of a package file, read from its start in pieces whatever the descriptor's
// offset; each piece is also written to `copy` when one is given. More than
// `max_package_bytes` is refused as `invalid` "mod package is too large".
Result<std::string> hash_package(int fd, const std::filesystem::path& shown, const int* copy = nullptr,
                                 const std::filesystem::path& copy_shown = {});

struct PackageFile {
    std::string name;
    std::string content;
};
// Packs files (the metadata document "qelm.mod.json" among them) into a package whose
// integrity list covers every file. Equal files give equal bytes.
Result<std::string> pack_package(const std::vector<PackageFile>& files);

}  // namespace qelm::mods
