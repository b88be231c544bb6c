#pragma once
// The mod package (".qelmm"): a ZIP archive with "qelm.mod.json" at its root and an
// optional integrity list "META-INF/qelm.sha256" covering every other file in it.
#include <cstdint>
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

// Verifies a whole package held in memory and answers its metadata. No file access.
Result<ModMetadata> read_package(std::string_view package);
// The same for a package in an open file, whose entries are read as they are needed, so a
// large package never stands in memory.
Result<ModMetadata> read_package(files::UniqueFd package);

struct PackageFile {
    std::string name;
    std::string content;
};
// Packs files (the metadata document "qelm.mod.json" among them) into a package whose
// integrity list covers every file. Equal files give equal bytes.
Result<std::string> pack_package(const std::vector<PackageFile>& files);

}  // namespace qelm::mods
