#pragma once
// What the reader and the writers share of the JSON text and the tree; for json_*.cpp alone.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace qelm::json::detail {

using Members = std::vector<std::pair<const std::string, Value>>;

inline Members& members(Value& obj) { return obj.get_ref<Value::object_t&>(); }
inline const Members& members(const Value& obj) { return obj.get_ref<const Value::object_t&>(); }

inline constexpr std::uint64_t byte_ones = 0x0101010101010101ull;
inline constexpr std::uint64_t byte_highs = 0x8080808080808080ull;

// Whether some byte of `w` is a control character, '"' or '\\'; a text is tested eight bytes
// at a time, since almost none of its bytes needs escaping.
inline bool needs_escape(std::uint64_t w) {
    auto has_zero = [](std::uint64_t v) { return (v - byte_ones) & ~v & byte_highs; };
    std::uint64_t below_space = (w - byte_ones * 0x20) & ~w & byte_highs;
    return (below_space | has_zero(w ^ (byte_ones * '"')) | has_zero(w ^ (byte_ones * '\\'))) != 0;
}

}  // namespace qelm::json::detail
