#pragma once
// File paths in JSON: read from a string as they stand, written as UTF-8 text (a byte that
// is not UTF-8 becomes U+FFFD, so a writer that must keep such paths checks them first).
#include <filesystem>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace qelm::json {

template <>
struct Decoder<std::filesystem::path> {
    static Decoded<std::filesystem::path> read(const Value& v) {
        auto text = decode<std::string>(v);
        if (!text) return std::unexpected(text.error());
        return std::filesystem::path(std::move(*text));
    }
};

template <>
struct Encoder<std::filesystem::path> {
    static Value write(const std::filesystem::path& p) { return text::decode_lossy(p.native()); }
};

}  // namespace qelm::json
