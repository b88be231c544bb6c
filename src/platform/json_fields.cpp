// Reading records out of a tree: single values, maps and lists, and the fields of a record, by
// the one rule of json.hpp.
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace qelm::json {
namespace {

// Whether the readers of this thread take what they read out of the tree.
thread_local bool taking = false;

}  // namespace

// The constructor saves this thread's previous flag and sets it, so scopes nest. The destructor
// restores that saved flag rather than clearing it, so an inner scope that ends leaves an
// enclosing scope still taking.
TakingScope::TakingScope() : outer_(std::exchange(taking, true)) {}
TakingScope::~TakingScope() { taking = outer_; }

// The tree a `TakingScope` covers is its reader's own, so taking from it is no change of a
// constant.
Value taken(const Value& v) {
    // Inside a scope the tree's value is moved out, not copied. Outside one, the caller gets a
    // copy and the tree is untouched.
    if (taking) return std::move(const_cast<Value&>(v));
    return v;
}

const Value* find(const Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const Value* found = nullptr;
    // When a key is given twice, the later match overwrites `found`, so the last one wins, as maps
    // take it. A value that is not an object, or an object without the key, gives null.
    for (const auto& [k, e] : obj.get_ref<const Value::object_t&>())
        if (k == key) found = &e;
    return found;
}

Value with_aliases(const Value& v, std::initializer_list<std::pair<std::string_view, std::string_view>> aliases) {
    // The pairs are viewed in place, not copied. They live until the end of the full expression
    // that makes this call, so they outlast it.
    return with_aliases(v, Aliases(aliases.begin(), aliases.size()));
}

Value with_aliases(const Value& v, Aliases aliases) {
    if (!v.is_object()) return v;
    Value out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    members.reserve(v.size());  // grown, it would copy every member again
    for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
        std::string_view name = key;
        // A key takes the field of the last alias that matches it. For example, with the alias
        // pair "colour" to "color", the member "colour": 1 comes out as "color": 1. Members keep
        // document order, and two keys that rename to one field are kept twice.
        for (const auto& [alias, field] : aliases)
            if (key == alias) name = field;
        members.emplace_back(std::string(name), taken(value));
    }
    return out;
}

namespace {

Decoded<OneOrMany> read_one_or_many(const Value& v) {
    // A lone string becomes a list of one. An array must hold only strings, and its decoder's
    // error is passed on as it stands.
    if (v.is_string()) return OneOrMany{{v.get<std::string>()}};
    if (!v.is_array()) return std::unexpected(type_error(v, "a string or a sequence of strings"));
    auto items = decode<std::vector<std::string>>(v);
    if (!items) return std::unexpected(items.error());
    return OneOrMany{std::move(*items)};
}

}  // namespace

constinit const Reader<OneOrMany> OneOrMany::codec{read_one_or_many};

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        // The string is shown in its written form, with quotes and escapes, so control bytes stay
        // visible in messages.
        case Value::value_t::string: return fmt::format("string {}", write(v));
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

std::string type_error(const Value& v, std::string_view expected) {
    // For example, a parsed 3 where a string was expected gives "invalid type: integer `3`,
    // expected a string".
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

Decoded<bool> Decoder<bool>::read(const Value& v) {
    if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
    return v.get<bool>();
}

Decoded<std::string> Decoder<std::string>::read(const Value& v) {
    if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
    if (taking) return std::move(const_cast<Value&>(v).get_ref<std::string&>());
    return v.get<std::string>();
}

Decoded<double> Decoder<double>::read(const Value& v) {
    // Every kind of number is accepted and converted, integers included.
    if (!v.is_number()) return std::unexpected(type_error(v, "f64"));
    return v.get<double>();
}

Decoded<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
        return n;
    }
    if (v.is_number_integer()) {
        // Parsed text keeps non-negative numbers unsigned; values built in code may not.
        auto n = v.get<std::int64_t>();
        // `n >= 0` is tested before the cast, so a negative number never wraps to a huge unsigned
        // value.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    }
    return std::unexpected(type_error(v, name));
}

Decoded<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // An unsigned value above `max` is refused before it is cast, so values beyond the signed
        // range cannot wrap.
        if (n > static_cast<std::uint64_t>(max))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < min || n > max)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
        return n;
    }
    return std::unexpected(type_error(v, name));
}

Decoded<void> fields(const Value& v, RecordShape shape, std::span<const Field> fs) {
    const std::size_t n = fs.size();
    // In array form, elements match fields by position. More elements than fields are refused. For
    // example, with 3 fields, [1] is accepted unless the second or third field is required.
    if (shape.array_form && v.is_array()) {
        if (v.size() > n)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), shape.name, n));
        std::size_t i = 0;
        for (const Field& f : fs) {
            if (i >= v.size()) {
                // Missing trailing elements keep their defaults; only a required one is refused.
                if (f.mode() != Field::Mode::required) continue;
                return std::unexpected(
                    fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), shape.name, n));
            }
            TRY(f.read(v[i++]));
        }
        return {};
    }
    if (!v.is_object()) return std::unexpected(type_error(v, fmt::format("struct {}", shape.name)));

    std::vector<bool> seen(n, false);
    for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
        std::size_t i = 0;
        for (const Field& f : fs) {
            if (f.key() == key) break;
            ++i;
        }
        // `i` is the position of the first field with this key. It equals `n` when no field has
        // the key.
        if (i == n) continue;  // unknown keys are skipped whatever they hold
        if (seen[i]) {
            // The failure is placed at the repeated member's value, not at the whole record.
            note_failure(value);
            return std::unexpected(fmt::format("duplicate field `{}`", key));
        }
        seen[i] = true;
        const Field& f = *(fs.begin() + i);
        // A null given for an optional field still counts as seen, but it is not passed to the
        // field's reader.
        if (f.mode() == Field::Mode::optional && value.is_null()) continue;
        TRY(f.read(value));
    }
    // Required fields are checked only after every member has been read. A reader's failure
    // therefore takes precedence, and the first missing field in field order is the one named.
    std::size_t i = 0;
    for (const Field& f : fs) {
        if (!seen[i++] && f.mode() == Field::Mode::required)
            return std::unexpected(fmt::format("missing field `{}`", f.key()));
    }
    return {};
}

}  // namespace qelm::json
