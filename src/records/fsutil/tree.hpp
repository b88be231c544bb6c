#pragma once
// Copying and removing files and folders without ever following a symbolic link, so that
// a link inside one of the launcher's folders can never make it touch anything outside.
#include <cstdint>
#include <filesystem>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace qelm::fsutil {

using files::remove_tree;

// Copies a regular file's bytes (with the kernel's in-place copy where the file systems
// allow it) and its permission bits. The source is opened as `open_regular` does (a link
// or special file is refused), the destination as `open_for_write` empties it (whatever
// stands there is replaced, never written through). Answers the bytes copied.
Result<std::uint64_t> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qelm::fsutil
