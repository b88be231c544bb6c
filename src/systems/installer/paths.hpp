#pragma once
// Where manifest paths may land, where the server jars live, and merging an asset tree
// into another without rewriting identical files.
#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace qelm::installer {

// The one gate from a manifest's relative path to a path under `base`: the text alone is
// checked ("\" read as "/"; no empty path, leading "/", ":", ".." or leading "."), nothing
// is looked up on disk. A refusal is `integrity` "unsafe path in manifest: {}".
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative);

// "{data_root}/shared/servers".
std::filesystem::path servers_dir(const std::filesystem::path& data_root);

// Copies the tree under `source` into `target`, leaving files that already hold the same
// bytes untouched and deleting nothing. Folders are entered and regular files copied;
// links and special files in the source are skipped, and a link or special file at a
// destination is replaced, never written through. With `only_prefixed` only files whose
// names begin "tovrik_" are copied.
// The first failure ends the merge.
Status merge_asset_dir(const std::filesystem::path& source, const std::filesystem::path& target, bool only_prefixed);

}  // namespace qelm::installer
