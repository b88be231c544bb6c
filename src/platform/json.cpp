/*
 * Turns JSON text into a `Value` tree and back, and reads typed values out of trees with error
 * messages that point into the source text. `parse_value` drives the library's event parser
 * through `Builder`, which keeps repeated keys and caps nesting, and `position_text` turns byte
 * offsets into line and column. Readers that fail call `note_failure`, which leaves a thread-local
 * pointer to the offending value. `FailurePlace::placed` turns that pointer into an index path
 * with `find_path`, and `Scan` walks the text along that path to report where the value ends.
 * Writing goes through `dump`, `append_quoted` escapes strings fast, and `sorted` orders keys.
 */
#include "platform/json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace qelm::json {
namespace {

// `open` refuses a container while 128 are already open, so a document nested 129 deep fails with
// "recursion limit exceeded".
constexpr std::size_t max_depth = 128;

using Members = std::vector<std::pair<const std::string, Value>>;

// The object type is the vector of pairs above, so members keep document order and a key can
// appear more than once.
Members& members(Value& obj) { return obj.get_ref<Value::object_t&>(); }

// "line {} column {}" of the character at `byte` - 1 (`byte` counts from 1), lines and
// columns counted from 1, columns in bytes.
std::string position_text(std::string_view text, std::size_t byte) {
    std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text.size());
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return fmt::format("line {} column {}", line, col + 1);
}

// Builds the tree for sax_parse. Unlike the library's own builder it keeps a key given
// twice (the object is a vector of pairs underneath), and it bounds the nesting depth.
class Builder {
public:
    explicit Builder(std::string_view text) : text_(text) {}

    bool null() { return put(nullptr); }
    bool boolean(bool b) { return put(b); }
    bool number_integer(Value::number_integer_t n) { return put(n); }
    bool number_unsigned(Value::number_unsigned_t n) { return put(n); }
    bool number_float(Value::number_float_t d, const std::string&) { return put(d); }
    bool string(std::string& s) { return put(std::move(s)); }
    bool binary(Value::binary_t&) { return false; }
    // A repeated key just appends another pair. The member starts as null and `slot_` points at it
    // until the next `put` or `open` fills it. Only the innermost open container ever grows, so
    // the pointers held in `stack_` stay valid.
    bool key(std::string& k) {
        members(*stack_.back()).emplace_back(std::move(k), nullptr);
        slot_ = &members(*stack_.back()).back().second;
        return true;
    }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    // This keeps the library's detail text but replaces its prefix and position with the form used
    // by `position_text`. Returning false makes `sax_parse` return false.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // The library's text reads "[json.exception.parse_error.101] parse error at line 1, column 5: detail".
        std::string_view what = ex.what();
        auto colon = what.find(": ");
        std::string detail(colon == std::string_view::npos ? what : what.substr(colon + 2));
        error_ = fmt::format("{} at {}", detail, position_text(text_, position));
        return false;
    }

    // Moves the tree out, so it is meant to be called once, after a parse succeeded.
    Value take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    template <class V>
    bool put(V&& v) {
        if (stack_.empty()) {
            root_ = Value(std::forward<V>(v));
            return true;
        }
        Value& top = *stack_.back();
        if (top.is_array()) top.get_ref<Value::array_t&>().emplace_back(std::forward<V>(v));
        else *slot_ = Value(std::forward<V>(v));
        return true;
    }

    // A new container is placed exactly as a scalar would be, then pushed so that the values that
    // follow go inside it.
    bool open(Value empty) {
        if (stack_.size() >= max_depth) {
            error_ = "recursion limit exceeded";
            return false;
        }
        Value* target;
        if (stack_.empty()) {
            root_ = std::move(empty);
            target = &root_;
        } else if (Value& top = *stack_.back(); top.is_array()) {
            auto& arr = top.get_ref<Value::array_t&>();
            arr.push_back(std::move(empty));
            target = &arr.back();
        } else {
            *slot_ = std::move(empty);
            target = slot_;
        }
        stack_.push_back(target);
        return true;
    }

    std::string_view text_;
    Value root_;
    std::vector<Value*> stack_;
    // The member of the innermost object that awaits its value. It is set by `key` and only read
    // while an object is on top.
    Value* slot_ = nullptr;
    std::string error_;
};

// Where a value stands in a document, as the indexes of the array elements and object members
// (in document order, a repeated key counted each time) that lead to it.
using Path = std::vector<std::size_t>;

// Matches by address, not by equal content. On success `path` holds the route; on failure `path`
// is back to what it held on entry. Object indexes count repeated keys separately.
bool find_path(const Value& at, const Value* target, Path& path) {
    if (&at == target) return true;
    auto walk = [&](std::size_t i, const Value& inner) {
        path.push_back(i);
        if (find_path(inner, target, path)) return true;
        path.pop_back();
        return false;
    };
    if (at.is_array()) {
        const auto& items = at.get_ref<const Value::array_t&>();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (walk(i, items[i])) return true;
    } else if (at.is_object()) {
        const Members& items = at.get_ref<const Value::object_t&>();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (walk(i, items[i].second)) return true;
    }
    return false;
}

// Returns null when an index is out of range or the path passes through a scalar.
const Value* at_path(const Value& root, const Path& path) {
    const Value* at = &root;
    for (std::size_t i : path) {
        if (i >= at->size()) return nullptr;
        if (at->is_array()) {
            at = &at->get_ref<const Value::array_t&>()[i];
        } else if (at->is_object()) {
            const Members& items = at->get_ref<const Value::object_t&>();
            at = &items[i].second;
        } else {
            return nullptr;
        }
    }
    return at;
}

// Walks the text of a document the parser accepted, to find where one of its values ends.
class Scan {
public:
    // The text must be one the parser accepted, since the scan checks no syntax. It skips the
    // byte-order mark so its offsets match the parser's.
    explicit Scan(std::string_view text) : t_(text) {
        if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // the parser skips a byte-order mark too
    }

    // One past the last character of the value at `path`.
    std::size_t end_of(const Path& path) {
        for (std::size_t index : path) {
            blank();
            const bool object = peek() == '{';
            ++i_;
            for (std::size_t n = 0;; ++n) {
                blank();
                if (object) {
                    string();
                    blank();
                    ++i_;  // ':'
                }
                if (n == index) break;
                value();
                blank();
                ++i_;  // ','
            }
        }
        value();
        return std::min(i_, t_.size());
    }

private:
    // Past the end it yields '\0', which no loop here stops on, so every loop ends at the text's
    // end.
    char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
    void blank() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++i_;
    }
    // A backslash takes two bytes, so an escaped quote does not end the string.
    void string() {
        ++i_;
        while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
        ++i_;
    }
    // Numbers, true, false and null run to the next blank, comma or closing bracket.
    void value() {
        blank();
        const char c = peek();
        if (c == '"') return string();
        if (c != '{' && c != '[') {
            while (i_ < t_.size() && !std::strchr(" \t\n\r,]}", t_[i_])) ++i_;
            return;
        }
        const char close = c == '{' ? '}' : ']';
        ++i_;
        blank();
        if (peek() == close) {
            ++i_;
            return;
        }
        for (;;) {
            if (c == '{') {
                blank();
                string();
                blank();
                ++i_;  // ':'
            }
            value();
            blank();
            const bool more = peek() == ',';
            ++i_;  // ',' or the closing bracket
            // This ends the container at its closing bracket, or at the end of text that runs out.
            if (!more || i_ >= t_.size()) return;
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

// The value the innermost failing reader of this thread noted.
thread_local const Value* failed_at = nullptr;

// The replacing handler substitutes bad UTF-8 in strings instead of throwing.
std::string dump(const Value& v, int indent) {
    try {
        return v.dump(indent, ' ', false, Value::error_handler_t::replace);
    } catch (const std::exception& e) {  // not expected with the replacing handler
        return "null";
    }
}

}  // namespace

// The last argument asks for strict parsing, so trailing text after the value fails. A Builder
// refusal that left no message, such as binary data, reads "invalid JSON".
Decoded<Value> parse_value(std::string_view text) {
    Builder b(text);
    bool ok = false;
    try {
        ok = Value::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) return std::unexpected(b.error().empty() ? std::string("invalid JSON") : b.error());
    // The library's reader takes a NUL byte for the end of the input. No JSON text holds one
    // (inside a string it must be escaped), so after an accepted value it is trailing matter.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(
            fmt::format("syntax error while parsing value - unexpected NUL byte; expected end of input at {}",
                        position_text(text, nul + 1)));
    return b.take();
}

// If the note already lies inside `v`, the deeper value stays noted. So when an outer reader fails
// after an inner one, the message still points at the innermost place.
void note_failure(const Value& v) {
    // A note left by a reader whose failure was taken back (another form was tried after it)
    // lies outside the value failing now.
    Path inside;
    if (!failed_at || !find_path(v, failed_at, inside)) failed_at = &v;
}

// This is for readers that decoded a rebuilt copy of `original`. It moves the note to the value at
// the same index path in the original, and leaves a note outside the copy as it is. Copies made by
// `with_aliases` keep member order and count, so the paths agree.
void note_failure_as(const Value& copy, const Value& original) {
    Path path;
    if (!failed_at || !find_path(copy, failed_at, path)) return;
    failed_at = at_path(original, path);
}

// Nesting is allowed: an inner scope hides the outer note and brings it back on destruction.
FailurePlace::FailurePlace() : outer_(std::exchange(failed_at, nullptr)) {}
FailurePlace::~FailurePlace() { failed_at = outer_; }

// With no note, or one outside `root`, the path is empty and the position is the end of the whole
// document. Otherwise it is the last character of the failing value.
std::string FailurePlace::placed(std::string_view text, const Value& root, std::string_view error) const {
    Path path;
    if (!failed_at || !find_path(root, failed_at, path)) path.clear();
    return fmt::format("{} at {}", error, position_text(text, Scan(text).end_of(path)));
}

Result<Value> parse(std::string_view text) {
    auto v = parse_value(text);
    if (!v) return fail(AppError::from_json(v.error()));
    return std::move(*v);
}

std::string write(const Value& v) { return dump(v, -1); }

namespace {

// Each byte is 0x01 in `byte_ones` and 0x80 in `byte_highs`, for testing all eight bytes of a word
// at once.
constexpr std::uint64_t byte_ones = 0x0101010101010101ull;
constexpr std::uint64_t byte_highs = 0x8080808080808080ull;

// Whether some byte of `w` is a control character, '"' or '\\'; a log line is tested eight
// bytes at a time, since almost none of its bytes needs escaping.
bool needs_escape(std::uint64_t w) {
    // Nonzero exactly when some byte of `v` is zero. XOR with a byte repeated eight times turns
    // each matching byte into zero, and `below_space` applies the same trick with 0x20 to flag
    // bytes under 0x20. Bytes of 0x80 or above have their high bit set, so they are never flagged.
    auto has_zero = [](std::uint64_t v) { return (v - byte_ones) & ~v & byte_highs; };
    std::uint64_t below_space = (w - byte_ones * 0x20) & ~w & byte_highs;
    return (below_space | has_zero(w ^ (byte_ones * '"')) | has_zero(w ^ (byte_ones * '\\'))) != 0;
}

}  // namespace

// Text that is not valid UTF-8 is decoded lossily and written by the library. Otherwise bytes
// needing no escape are copied in runs, and non-ASCII bytes pass through unchanged.
void append_quoted(std::string& out, std::string_view s) {
    if (!text::is_valid_utf8(s)) {
        out += write(Value(text::decode_lossy(s)));
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes copied as they are
    for (std::size_t i = 0; i < s.size();) {
        // A word that needs escaping falls back to one byte at a time, and whole words are tried
        // again from the next byte.
        if (std::uint64_t w; i + 8 <= s.size()) {
            std::memcpy(&w, s.data() + i, 8);
            if (!needs_escape(w)) {
                i += 8;
                continue;
            }
        }
        auto c = static_cast<unsigned char>(s[i++]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the pending run before the escape. For "a\nb" the newline flushes "a", writes
        // \n, and the final append adds "b".
        out.append(s, run, i - 1 - run);
        run = i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(s, run, s.size() - run);
    out.push_back('"');
}

std::string write_pretty(const Value& v) { return dump(v, 2); }
std::string write_sorted(const Value& v) { return dump(sorted(v), -1); }

// Keys are ordered by byte comparison. Of a repeated key only the last occurrence survives,
// matching `find`. The object is only read through `members`.
Value sorted(const Value& v) {
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& e : v) out.push_back(sorted(e));
        return out;
    }
    if (!v.is_object()) return v;
    std::map<std::string_view, const Value*> by_key;  // later duplicates overwrite
    for (const auto& [k, e] : members(const_cast<Value&>(v))) by_key[k] = &e;
    Value out = Value::object();
    for (const auto& [k, e] : by_key) members(out).emplace_back(std::string(k), sorted(*e));
    return out;
}

// Scans every member and keeps the last match, so a repeated key resolves as it does in `sorted`.
// Non-objects and missing keys give null.
const Value* find(const Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const Value* found = nullptr;
    for (const auto& [k, e] : obj.get_ref<const Value::object_t&>())
        if (k == key) found = &e;
    return found;
}

Value with_aliases(const Value& v, std::initializer_list<std::pair<std::string_view, std::string_view>> aliases) {
    return with_aliases(v, Aliases(aliases.begin(), aliases.size()));
}

// A key equal to an alias is renamed to its field name, and if several aliases match, the last
// listed wins. Order and count are kept. If both an alias and its field are present, the result
// holds two members of the same name, and `fields` refuses the second as a duplicate.
Value with_aliases(const Value& v, Aliases aliases) {
    if (!v.is_object()) return v;
    Value out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
        std::string_view name = key;
        for (const auto& [alias, field] : aliases)
            if (key == alias) name = field;
        members.emplace_back(std::string(name), value);
    }
    return out;
}

namespace {

// A lone string becomes a list of one. An array must hold only strings.
Decoded<OneOrMany> read_one_or_many(const Value& v) {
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
        // The string is shown quoted and escaped by `write`.
        case Value::value_t::string: return fmt::format("string {}", write(v));
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

// For example "invalid type: integer `5`, expected a string".
std::string type_error(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

Decoded<bool> Decoder<bool>::read(const Value& v) {
    if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
    return v.get<bool>();
}

Decoded<std::string> Decoder<std::string>::read(const Value& v) {
    if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
    return v.get<std::string>();
}

// Integers are accepted too and converted.
Decoded<double> Decoder<double>::read(const Value& v) {
    if (!v.is_number()) return std::unexpected(type_error(v, "f64"));
    return v.get<double>();
}

// Parsed non-negative numbers are unsigned, so -1 comes as signed and fails the range check. With
// max 255, the value 300 is refused as "invalid value: integer `300`, expected …".
Decoded<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
        return n;
    }
    if (v.is_number_integer()) {
        // Parsed text keeps non-negative numbers unsigned; values built in code may not.
        auto n = v.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    }
    return std::unexpected(type_error(v, name));
}

// An unsigned value above `max`, such as 2^63, is refused before the cast, so it cannot wrap to a
// negative number.
Decoded<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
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

// Takes one of two forms. In array form elements match fields by position, a longer array is
// refused, and a shorter one passes when every missing field is not required. In object form each
// key goes to the first field of that key. A null there leaves an optional field at its default,
// while in array form a null is handed to the field's reader.
Decoded<void> fields(const Value& v, RecordShape shape, std::span<const Field> fs) {
    const std::size_t n = fs.size();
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
        if (i == n) continue;  // unknown keys are skipped whatever they hold
        if (seen[i]) {
            // Marks the repeated member's value, so the error is placed at it rather than at the
            // whole record.
            note_failure(value);
            return std::unexpected(fmt::format("duplicate field `{}`", key));
        }
        seen[i] = true;
        const Field& f = *(fs.begin() + i);
        if (f.mode() == Field::Mode::optional && value.is_null()) continue;
        TRY(f.read(value));
    }
    std::size_t i = 0;
    // Runs only after every member was read, so a read error comes before any "missing field".
    for (const Field& f : fs) {
        if (!seen[i++] && f.mode() == Field::Mode::required)
            return std::unexpected(fmt::format("missing field `{}`", f.key()));
    }
    return {};
}

}  // namespace qelm::json
