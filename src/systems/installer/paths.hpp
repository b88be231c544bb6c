#pragma once
// Where manifest paths may land, where the server jars live, how the shared tree's documents
// and markers are read and written, and merging an asset tree into another without rewriting
// identical files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace qelm::installer {

// The one gate from a manifest's relative path to a path under `base`: the text alone is
// checked ("\" read as "/"; no empty path, leading "/", ":", ".." or leading "."), nothing
// is looked up on disk. A refusal is `integrity` "unsafe path in manifest: {}".
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative);

// "{data_root}/shared/servers".
std::filesystem::path servers_dir(const std::filesystem::path& data_root);

// The shared tree's cached documents and markers are read and written through these: whatever
// stands in a file's place and is not a regular file is removed first (`files::claim_file`), so
// the file reads as absent and the write puts it there.
Result<std::string> read_shared_file(const std::filesystem::path& path,
                                     std::uint64_t max_bytes = files::max_document_bytes);
Status write_shared_file(const std::filesystem::path& path, std::string_view data);

// Copies the tree under `source` into `target`, leaving files that already hold the same
// bytes untouched and deleting nothing. Folders are entered and regular files copied;
// links and special files in the source are skipped, and a link or special file at a
// destination is replaced, never written through. With `only_prefixed` only files whose
// names begin "tovrik_" are copied.
// The first failure ends the merge.
Status merge_asset_dir(const std::filesystem::path& source, const std::filesystem::path& target, bool only_prefixed);

}  // namespace qelm::installer
