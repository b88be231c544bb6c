#pragma once
// The embedded front-end files as the app scheme serves them: lookup with the fallback
// chain, media types and decompression. No GTK here, so it is tested on its own.
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"
#include "shell/embedded.hpp"

namespace qelm::shell {

class AssetSet {
public:
    explicit AssetSet(std::span<const embedded::EmbeddedFile> files);

    // The file answering a request path: the path itself, then with ".html" appended, then
    // with "/index.html" appended, and at last the entry page. Null only without an entry page.
    const embedded::EmbeddedFile* resolve(std::string_view path) const;
    const embedded::EmbeddedFile* find(std::string_view path) const;
    std::size_t size() const { return by_path_.size(); }

private:
    std::unordered_map<std::string_view, const embedded::EmbeddedFile*> by_path_;
};

// The file's bytes, decompressed.
Result<std::string> decompress(const embedded::EmbeddedFile& file);

// The Content-Type for a path, by its extension (text types with "; charset=utf-8").
std::string_view mime_type(std::string_view path);

}  // namespace qelm::shell
