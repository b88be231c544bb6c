#pragma once
// UTF-8 text helpers with Unicode rules that do not depend on the process locale.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::text {

bool is_valid_utf8(std::string_view s);
// Number of Unicode scalar values; counts U+FFFD for each invalid piece.
std::size_t scalar_count(std::string_view s);
// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);
// The pieces between runs of White_Space characters (none for blank text).
std::vector<std::string_view> split_whitespace(std::string_view s);
// The pieces between the separators, empty ones kept: text without one is one piece.
std::vector<std::string_view> split(std::string_view s, char separator);
// Full Unicode lower-casing with the root locale (never the user's).
std::string to_lower(std::string_view s);
// ASCII-only lower-casing, for protocol texts.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Reads an unsigned 64-bit decimal number: digits with an optional leading "+", nothing
// else around them, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);
// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// One step of UTF-8 decoding at byte `i`: the scalar and its length in bytes. An invalid
// piece is one maximal subpart with `valid` false.
struct Scalar {
    char32_t cp;
    std::size_t len;
    bool valid;
};
Scalar scalar_at(std::string_view s, std::size_t i);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// The longest prefix of at most `n` scalar values.
std::string_view take_scalars(std::string_view s, std::size_t n);

}  // namespace qelm::text
