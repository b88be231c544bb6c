/*
 * Maps request paths to embedded front-end files and turns a found file into bytes and a media
 * type. The constructor indexes the files by path once, resolve walks a fixed fallback chain over
 * that index, decompress inflates one entry to its recorded size, and mime_type picks a
 * Content-Type from the last path segment's extension. The index holds pointers and views into the
 * span's entries, so the files must outlive the set.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "platform/text.hpp"

namespace qelm::shell {

AssetSet::AssetSet(std::span<const embedded::EmbeddedFile> files) {
    for (const auto& f : files)
        if (!f.path.empty()) by_path_.emplace(f.path, &f);
}

const embedded::EmbeddedFile* AssetSet::find(std::string_view path) const {
    auto it = by_path_.find(path);
    return it == by_path_.end() ? nullptr : it->second;
}

const embedded::EmbeddedFile* AssetSet::resolve(std::string_view path) const {
    std::string p(path.empty() ? "/" : path);
    // For "about" the chain tries "/about", "/about.html", "/about/index.html" and then
    // "/index.html"; a path already ending in "/" such as "/docs/" gets "/docs/index.html" with no
    // doubled slash.
    if (p.front() != '/') p.insert(p.begin(), '/');
    if (auto* f = find(p)) return f;
    if (auto* f = find(p + ".html")) return f;
    if (auto* f = find(p.back() == '/' ? p + "index.html" : p + "/index.html")) return f;
    return find("/index.html");
}

Result<std::string> decompress(const embedded::EmbeddedFile& file) {
    // Output is sized to the recorded length, so a stream that inflates to more fails in the
    // decoder and one that inflates to less fails the length check.
    std::string out(file.size, '\0');
    std::size_t len = file.size;
    auto rc = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const uint8_t*>(file.brotli.data()),
                                      &len, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || len != file.size)
        return fail(AppError::internal("embedded file " + std::string(file.path) + " is damaged"));
    return out;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"webp", "image/webp"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"avif", "image/avif"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},
        {"glb", "model/gltf-binary"},
        {"gltf", "model/gltf+json"},
    }};
    // Only the last segment is searched for a dot, so "/v1.2/readme" gives octet-stream, while
    // "/js/App.JS" is lowercased to "js" and matches.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        auto ext = text::ascii_lower(name.substr(dot + 1));
        for (const auto& [e, t] : types)
            if (e == ext) return t;
    }
    return "application/octet-stream";
}

}  // namespace qelm::shell
