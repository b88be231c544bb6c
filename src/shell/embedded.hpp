#pragma once
// Files compiled into the launcher, Brotli-compressed (written by the build's qelm-embedgen).
#include <cstddef>
#include <span>
#include <string_view>

namespace qelm::shell::embedded {

struct EmbeddedFile {
    std::string_view path;    // absolute, "/index.html"
    std::size_t size;         // decompressed size
    std::string_view brotli;  // compressed bytes
};

// The front end (ui/dist, or the small stand-in page when the front end was not built).
std::span<const EmbeddedFile> ui_files();
// The page the end-to-end tests drive (served only on their request, in development mode).
std::span<const EmbeddedFile> test_page_files();
// The launcher's icons (config/icons).
std::span<const EmbeddedFile> icon_files();

}  // namespace qelm::shell::embedded
