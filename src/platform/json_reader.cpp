// The strict reader: a document's bytes (a text, or a file read in pieces) into a tree, and the
// place in the document of a failure, the parser's own or a record reader's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/json_detail.hpp"
#include "platform/text.hpp"

namespace qelm::json {

void dismantle(Value& tree) {
    std::vector<Value*> open;  // the containers being emptied, outermost first
    if (tree.is_structured()) open.push_back(&tree);
    while (!open.empty()) {
        Value& at = *open.back();
        Value* inner = nullptr;  // the last member that still holds something
        auto next = [&](auto& items, auto value_of) {
            while (!items.empty() && !inner) {
                Value& last = value_of(items.back());
                if (last.is_structured() && !last.empty()) inner = &last;
                else items.pop_back();  // nothing in it, so nothing is moved aside to let it go
            }
        };
        if (at.is_array()) next(at.get_ref<Value::array_t&>(), [](Value& v) -> Value& { return v; });
        else next(detail::members(at), [](auto& member) -> Value& { return member.second; });
        if (inner) open.push_back(inner);
        else open.pop_back();
    }
    tree = nullptr;
}

namespace {

using detail::byte_highs;
using detail::members;
using detail::Members;
using detail::needs_escape;

// A string or number that grows past this is measured to its end first and then built at
// that length: growing it by doubling would hold it twice over for a moment.
constexpr std::size_t long_token_bytes = 64 << 10;

// What an allocation of `n` bytes takes from the allocator (glibc's): its chunk with the
// header, in steps of 16 bytes and at least 32; a large one is mapped in whole pages.
constexpr std::uint64_t allocation(std::uint64_t n) {
    if (n == 0) return 0;
    if (n >= (128u << 10)) return (n + 32 + 4095) & ~std::uint64_t{4095};
    return std::max<std::uint64_t>(32, (n + 8 + 15) & ~std::uint64_t{15});
}

// The failure of a document whose tree would pass the budget.
std::string too_large_in_memory() { return fmt::format("document larger than {} bytes in memory", max_tree_bytes); }

// The storage of a text with room for `capacity` bytes, beyond its own place: none while the
// text fits in its small buffer.
constexpr std::uint64_t text_storage(std::size_t capacity) {
    return capacity < sizeof(std::string) / 2 ? 0 : allocation(capacity + 1);
}

// The bytes of a document and their offsets: a text in memory, or a regular file read in
// pieces, never whole.
class Input {
public:
    // A text whose first byte lies at `base` in the document.
    explicit Input(std::string_view text, std::uint64_t base = 0)
        : at_(text.data()), end_(text.data() + text.size()), start_(at_), base_(base) {}
    // The file open at `fd` from `offset` on; a file that runs past `max_bytes` ends there.
    Input(int fd, std::uint64_t offset, std::uint64_t max_bytes)
        : piece_(test_seam::piece_bytes),
          buf_(std::make_unique<char[]>(piece_)),
          fd_(fd),
          max_(max_bytes),
          base_(offset),
          next_(offset) {
        at_ = end_ = start_ = buf_.get();
    }

    // The next byte, or -1 at the end (or where the file could not be read further).
    int peek() { return at_ < end_ || refill() ? static_cast<unsigned char>(*at_) : -1; }
    int get() {
        const int c = peek();
        if (c >= 0) ++at_;
        return c;
    }
    // Takes the byte a `peek` found.
    void skip() { ++at_; }
    // The bytes read and not yet taken (after a `peek` that found one, never empty).
    std::string_view at_hand() const { return {at_, static_cast<std::size_t>(end_ - at_)}; }
    void take(std::size_t n) { at_ += n; }
    std::uint64_t offset() const { return base_ + static_cast<std::uint64_t>(at_ - start_); }
    // A second reader from here on; this one stays where it is.
    Input fork() const {
        if (fd_ < 0) return Input(at_hand(), offset());
        return Input(fd_, offset(), max_);
    }

    // Why a file ended early: a read's error number, or a file grown past its cap.
    int read_error() const { return read_error_; }
    bool too_long() const { return too_long_; }

private:
    bool refill() {
        if (fd_ < 0 || read_error_ != 0 || too_long_) return false;
        ssize_t n;
        do {
            n = ::pread(fd_, buf_.get(), piece_, static_cast<off_t>(next_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) read_error_ = errno;
        if (n <= 0) return false;
        if (next_ + static_cast<std::uint64_t>(n) > max_) {
            too_long_ = true;
            return false;
        }
        at_ = start_ = buf_.get();
        end_ = at_ + n;
        base_ = next_;
        next_ += static_cast<std::uint64_t>(n);
        return true;
    }

    std::size_t piece_ = 0;
    std::unique_ptr<char[]> buf_;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    const char* start_ = nullptr;  // of the bytes at hand, which lie at `base_`
    int fd_ = -1;
    std::uint64_t max_ = 0;
    std::uint64_t base_ = 0;
    std::uint64_t next_ = 0;  // the file offset of the next piece
    int read_error_ = 0;
    bool too_long_ = false;
};

// "line {} column {}" of the byte at `index` (the end, when the document is shorter), lines
// and columns counted from 1, columns in bytes.
std::string place(Input in, std::uint64_t index) {
    std::uint64_t line = 1, column = 1;
    while (in.offset() < index && in.peek() >= 0) {
        std::string_view s = in.at_hand();
        s = s.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(s.size(), index - in.offset())));
        for (char c : s) {
            if (c == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        in.take(s.size());
    }
    return fmt::format("line {} column {}", line, column);
}

// The bytes a string holds from here to its closing quote, escapes counted as they are
// written (never fewer than the text they stand for).
std::uint64_t rest_of_string(Input in) {
    std::uint64_t n = 0;
    for (int c; (c = in.get()) >= 0 && c != '"'; ++n)
        if (c == '\\' && in.get() >= 0) ++n;
    return n;
}

// How many bytes at the start of `s` a string holds as they stand: printable ASCII but the
// quote and the backslash.
std::size_t plain_run(std::string_view s) {
    std::size_t i = 0;
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
        std::memcpy(&w, s.data() + i, 8);
        if (needs_escape(w) || (w & byte_highs) != 0) break;
    }
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return i;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Numbers are read as C reads them, whatever the process's locale says.
locale_t c_locale() {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Reads one document into a tree, strictly (RFC 8259): one value, white space around it and
// nothing else, UTF-8 only, at most 128 levels deep. A key given twice is kept twice, so that
// record readers can refuse it while maps take the last; numbers take the kinds the library's
// own reader gives them (unsigned, signed, floating point). Failures are worded as the
// library words them.
class Parser {
public:
    explicit Parser(Input& in) : in_(in) {}

    // The document's value; none after a failure, told by `error` (with the place of the byte
    // it concerns, `error_at`, but for the depth limit).
    std::optional<Value> parse();

    std::string error;
    std::optional<std::uint64_t> error_at;

private:
    // An array or object not yet closed. An object's members wait beside it until it closes:
    // an object's own list of members copies them all whenever it grows (its keys are const),
    // a long text among them too.
    struct Open {
        Value* value;
        std::vector<std::pair<std::string, Value>> members;
    };

    // Counts `bytes` more as held by the reading, or fails it once that would pass the budget.
    bool hold(std::uint64_t bytes);
    void let_go(std::uint64_t bytes) { held_ -= bytes; }
    // Room for one more element in `items`, grown by doubling as the library would: the new
    // storage is counted before it is made, beside the old one until that goes.
    template <class T>
    bool room_for_one(std::vector<T>& items);

    bool byte_order_mark();
    void blank();
    bool scalar(Value& slot);
    // Where the next member of the open array or object goes, its key read.
    Value* next_slot(Open& open);
    bool string(std::string& out, std::string_view context);
    bool escape(std::string& out, std::string_view context);
    bool utf8(std::string& out, std::string_view context);
    int hex4();
    bool number(Value& slot);
    bool literal(std::string_view word, std::string_view context);
    bool fail(std::uint64_t at, std::string message);
    bool lexical(std::string_view context, std::string_view message) {
        return fail(in_.offset(), fmt::format("syntax error while parsing {} - {}", context, message));
    }
    // What stands where something else was expected.
    bool unexpected(std::string_view context, std::string_view expected);

    Input& in_;
    // What the tree and the reading's passing storage take now.
    std::uint64_t held_ = 0;
    // Where a text shorter than `long_token_bytes` is gathered before it is made at its length.
    std::string text_;
};

bool Parser::hold(std::uint64_t bytes) {
    if (bytes > max_tree_bytes - held_) return fail(in_.offset(), too_large_in_memory());
    held_ += bytes;
    return true;
}

template <class T>
bool Parser::room_for_one(std::vector<T>& items) {
    if (items.size() < items.capacity()) return true;
    const std::size_t old = items.capacity(), grown = old == 0 ? 1 : 2 * old;
    if (!hold(allocation(sizeof(T) * grown))) return false;
    items.reserve(grown);
    let_go(allocation(sizeof(T) * old));
    return true;
}

std::optional<Value> Parser::parse() {
    if (!byte_order_mark()) return std::nullopt;
    Value root;
    std::vector<Open> open;  // outermost first
    // What a document that fails has built goes from the leaves up.
    struct LetGo {
        Value& root;
        std::vector<Open>& open;
        ~LetGo() {
            for (Open& o : open)
                for (auto& member : o.members) dismantle(member.second);
            dismantle(root);
        }
    } let_go_of_tree{root, open};
    Value* slot = &root;
    for (;;) {
        // A value, into `slot`.
        blank();
        const int c = in_.peek();
        if (c == '{' || c == '[') {
            if (open.size() >= max_nesting) {
                error = "recursion limit exceeded";
                return std::nullopt;
            }
            in_.skip();
            if (!hold(allocation(c == '{' ? sizeof(Value::object_t) : sizeof(Value::array_t)))) return std::nullopt;
            *slot = c == '{' ? Value::object() : Value::array();
            open.push_back({slot, {}});
            blank();
            if (in_.peek() != (c == '{' ? '}' : ']')) {
                if (!(slot = next_slot(open.back()))) return std::nullopt;
                continue;
            }
            in_.skip();
            open.pop_back();
        } else if (!scalar(*slot)) {
            return std::nullopt;
        }
        // Then the innermost open value's next member, or its end.
        for (;;) {
            blank();
            if (open.empty()) {
                if (in_.peek() >= 0) {
                    unexpected("value", "end of input");
                    return std::nullopt;
                }
                return root;
            }
            Open& top = open.back();
            const bool array = top.value->is_array();
            const int next = in_.peek();
            if (next == (array ? ']' : '}')) {
                in_.skip();
                // The members go in once, so none is copied as the object grows.
                if (!array) {
                    auto& into = members(*top.value);
                    if (!hold(allocation(sizeof(Members::value_type) * top.members.size()))) return std::nullopt;
                    into.reserve(top.members.size());
                    for (auto& [key, value] : top.members) into.emplace_back(std::move(key), std::move(value));
                    let_go(allocation(sizeof(decltype(top.members)::value_type) * top.members.capacity()));
                }
                open.pop_back();
                continue;
            }
            if (next != ',') {
                unexpected(array ? "array" : "object", array ? "']'" : "'}'");
                return std::nullopt;
            }
            in_.skip();
            if (!(slot = next_slot(top))) return std::nullopt;
            break;
        }
    }
}

bool Parser::byte_order_mark() {
    if (in_.peek() != 0xEF) return true;
    in_.skip();
    if (in_.peek() == 0xBB) {
        in_.skip();
        if (in_.peek() == 0xBF) {
            in_.skip();
            return true;
        }
    }
    return lexical("value", "invalid BOM; must be 0xEF 0xBB 0xBF if given");
}

void Parser::blank() {
    while (in_.peek() >= 0) {
        std::string_view s = in_.at_hand();
        std::size_t n = 0;
        while (n < s.size() && (s[n] == ' ' || s[n] == '\t' || s[n] == '\n' || s[n] == '\r')) ++n;
        in_.take(n);
        if (n < s.size()) return;
    }
}

bool Parser::scalar(Value& slot) {
    switch (in_.peek()) {
        case '"': {
            std::string s;
            if (!string(s, "value") || !hold(allocation(sizeof(std::string)))) return false;
            slot = std::move(s);
            return true;
        }
        case 't': slot = true; return literal("true", "value");
        case 'f': slot = false; return literal("false", "value");
        case 'n': slot = nullptr; return literal("null", "value");
        default:
            if (in_.peek() == '-' || is_digit(in_.peek())) return number(slot);
            return unexpected("value", "'[', '{', or a literal");
    }
}

Value* Parser::next_slot(Open& open) {
    if (open.value->is_array()) {
        auto& items = open.value->get_ref<Value::array_t&>();
        if (!room_for_one(items)) return nullptr;
        items.emplace_back();
        return &items.back();
    }
    blank();
    if (in_.peek() != '"') {
        unexpected("object key", "string literal");
        return nullptr;
    }
    std::string key;
    if (!string(key, "object key")) return nullptr;
    blank();
    if (in_.peek() != ':') {
        unexpected("object separator", "':'");
        return nullptr;
    }
    in_.skip();
    if (!room_for_one(open.members)) return nullptr;
    open.members.emplace_back(std::move(key), nullptr);
    return &open.members.back().second;
}

bool Parser::string(std::string& out, std::string_view context) {
    in_.skip();  // the opening quote
    // A short text is gathered aside and then made at its length; a long one is measured to
    // its end and made at that length at once, counted before it is made.
    text_.clear();
    std::string* into = &text_;
    for (;;) {
        if (into == &text_ && text_.size() >= long_token_bytes) {
            const std::uint64_t length = text_.size() + rest_of_string(in_.fork());
            if (!hold(text_storage(length))) return false;
            out.reserve(length);
            out.assign(text_);
            into = &out;
        }
        const int c = in_.peek();
        if (c < 0) return lexical(context, "invalid string: missing closing quote");
        if (std::size_t n = plain_run(in_.at_hand())) {
            // Gathered aside only up to the length of a long text, whatever the input holds at hand.
            if (into == &text_) n = std::min(n, long_token_bytes - text_.size());
            into->append(in_.at_hand().substr(0, n));
            in_.take(n);
        } else if (c == '"') {
            in_.skip();
            break;
        } else if (c == '\\') {
            if (!escape(*into, context)) return false;
        } else if (c < 0x20) {
            return lexical(context, fmt::format("invalid string: control character U+{:04X} must be escaped", c));
        } else if (!utf8(*into, context)) {
            return false;
        }
    }
    if (into == &text_) {
        out = std::string(text_);
        return hold(text_storage(out.capacity()));
    }
    return true;
}

bool Parser::escape(std::string& out, std::string_view context) {
    in_.skip();  // the backslash
    const int c = in_.peek();
    constexpr std::string_view simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
    if (auto i = c < 0 ? simple.npos : simple.find(static_cast<char>(c)); i != simple.npos) {
        in_.skip();
        out.push_back(meant[i]);
        return true;
    }
    if (c != 'u') return lexical(context, "invalid string: forbidden character after backslash");
    in_.skip();
    constexpr std::string_view no_hex = "invalid string: '\\u' must be followed by 4 hex digits";
    int cp = hex4();
    if (cp < 0) return lexical(context, no_hex);
    if (cp >= 0xDC00 && cp <= 0xDFFF)
        return lexical(context, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        constexpr std::string_view unpaired =
            "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
        if (in_.peek() != '\\') return lexical(context, unpaired);
        in_.skip();
        if (in_.peek() != 'u') return lexical(context, unpaired);
        in_.skip();
        const int low = hex4();
        if (low < 0) return lexical(context, no_hex);
        if (low < 0xDC00 || low > 0xDFFF) return lexical(context, unpaired);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<std::uint32_t>(cp));
    return true;
}

int Parser::hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = in_.peek();
        int d;
        if (is_digit(c)) d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        in_.skip();
        v = v * 16 + d;
    }
    return v;
}

bool Parser::utf8(std::string& out, std::string_view context) {
    // The well-formed sequences of RFC 3629: the second byte's range depends on the first.
    const int first = in_.peek();
    int more = 0, low = 0x80, high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) more = 1;
    else if (first == 0xE0) more = 2, low = 0xA0;
    else if (first == 0xED) more = 2, high = 0x9F;
    else if (first >= 0xE1 && first <= 0xEF) more = 2;
    else if (first == 0xF0) more = 3, low = 0x90;
    else if (first >= 0xF1 && first <= 0xF3) more = 3;
    else if (first == 0xF4) more = 3, high = 0x8F;
    else return lexical(context, "invalid string: ill-formed UTF-8 byte");
    in_.skip();
    out.push_back(static_cast<char>(first));
    for (; more > 0; --more, low = 0x80, high = 0xBF) {
        const int c = in_.peek();
        if (c < low || c > high) return lexical(context, "invalid string: ill-formed UTF-8 byte");
        in_.skip();
        out.push_back(static_cast<char>(c));
    }
    return true;
}

bool Parser::number(Value& slot) {
    std::string token;
    // A long token's storage, held until the number is made.
    std::uint64_t long_token = 0;
    struct LetGo {
        Parser& p;
        std::uint64_t& bytes;
        ~LetGo() { p.let_go(bytes); }
    } let_go_token{*this, long_token};
    auto take = [&] {
        if (token.size() == long_token_bytes) {
            Input ahead = in_.fork();
            std::size_t n = 0;
            for (int c; (c = ahead.get()) > 0 && (is_digit(c) || std::strchr("+-.eE", c));) ++n;
            if (!hold(allocation(token.size() + n + 1))) return false;
            long_token = allocation(token.size() + n + 1);
            token.reserve(token.size() + n);
        }
        token.push_back(static_cast<char>(in_.get()));
        return true;
    };
    auto digits = [&] {
        while (is_digit(in_.peek()))
            if (!take()) return false;
        return true;
    };
    if (in_.peek() == '-' && !take()) return false;
    if (in_.peek() == '0') {
        if (!take()) return false;
    } else if (!is_digit(in_.peek())) {
        return lexical("value", "invalid number; expected digit after '-'");
    } else if (!digits()) {
        return false;
    }
    bool integral = true;
    if (in_.peek() == '.') {
        integral = false;
        if (!take()) return false;
        if (!is_digit(in_.peek())) return lexical("value", "invalid number; expected digit after '.'");
        if (!digits()) return false;
    }
    if (in_.peek() == 'e' || in_.peek() == 'E') {
        integral = false;
        if (!take()) return false;
        const bool sign = in_.peek() == '+' || in_.peek() == '-';
        if (sign && !take()) return false;
        if (!is_digit(in_.peek()))
            return lexical("value", sign ? "invalid number; expected digit after exponent sign"
                                         : "invalid number; expected '+', '-', or digit after exponent");
        if (!digits()) return false;
    }
    if (integral) {
        // A whole number keeps its exact value where 64 bits hold it, and is a floating point
        // number otherwise, as the library reads it.
        const bool negative = token.front() == '-';
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(token.data() + negative, token.data() + token.size(), n);
        if (ec == std::errc{} && !negative) {
            slot = n;
            return true;
        }
        if (ec == std::errc{} && n <= (std::uint64_t{1} << 63)) {
            slot = static_cast<std::int64_t>(0 - n);
            return true;
        }
    }
    const double d = ::strtod_l(token.c_str(), nullptr, c_locale());
    if (!std::isfinite(d)) return fail(in_.offset() - 1, "number overflow");
    slot = d;
    return true;
}

bool Parser::literal(std::string_view word, std::string_view context) {
    for (char c : word) {
        if (in_.peek() != static_cast<unsigned char>(c)) return lexical(context, "invalid literal");
        in_.skip();
    }
    return true;
}

bool Parser::fail(std::uint64_t at, std::string message) {
    error = std::move(message);
    error_at = at;
    return false;
}

bool Parser::unexpected(std::string_view context, std::string_view expected) {
    const std::uint64_t at = in_.offset();
    std::string_view what;
    switch (const int c = in_.peek()) {
        case -1: what = "end of input"; break;
        case 0: what = "NUL byte"; break;
        case '"': what = "string literal"; break;
        case '{': what = "'{'"; break;
        case '}': what = "'}'"; break;
        case '[': what = "'['"; break;
        case ']': what = "']'"; break;
        case ':': what = "':'"; break;
        case ',': what = "','"; break;
        case 't':
        case 'f':
        case 'n': {
            std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (!literal(word, context)) return false;
            what = c == 't' ? "'true'" : c == 'f' ? "'false'" : "'null'";
            break;
        }
        default:
            if (c != '-' && !is_digit(c)) return lexical(context, "invalid literal");
            what = "number literal";
    }
    return fail(at, fmt::format("syntax error while parsing {} - unexpected {}; expected {}", context, what, expected));
}

// The parser's failure with its place in the document, which `again` reads from the start.
std::string placed_error(const Parser& p, Input again) {
    if (!p.error_at) return p.error;
    return fmt::format("{} at {}", p.error, place(std::move(again), *p.error_at));
}

// Parses what `in` reads; a failure is left in `p`. An allocation that fails is a failure too.
std::optional<Value> parse_input(Parser& p) {
    try {
        return p.parse();
    } catch (const std::exception& e) {
        p.error = e.what();
        p.error_at.reset();
        return std::nullopt;
    }
}

// Where a value stands in a document, as the indexes of the array elements and object members
// (in document order, a repeated key counted each time) that lead to it.
using Path = std::vector<std::size_t>;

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
        const Members& items = members(at);
        for (std::size_t i = 0; i < items.size(); ++i)
            if (walk(i, items[i].second)) return true;
    }
    return false;
}

const Value* at_path(const Value& root, const Path& path) {
    const Value* at = &root;
    for (std::size_t i : path) {
        if (i >= at->size()) return nullptr;
        if (at->is_array()) {
            at = &at->get_ref<const Value::array_t&>()[i];
        } else if (at->is_object()) {
            const Members& items = members(*at);
            at = &items[i].second;
        } else {
            return nullptr;
        }
    }
    return at;
}

// Walks a document the parser accepted, to find where one of its values ends.
class Scan {
public:
    explicit Scan(Input in) : in_(std::move(in)) {
        if (in_.peek() == 0xEF) {  // a byte-order mark, which the parser skips too
            for (int i = 0; i < 3; ++i) in_.get();
        }
    }

    // One past the last byte of the value at `path`.
    std::uint64_t end_of(const Path& path) {
        for (std::size_t index : path) {
            blank();
            const bool object = in_.get() == '{';
            for (std::size_t n = 0;; ++n) {
                blank();
                if (object) {
                    string();
                    blank();
                    in_.get();  // ':'
                }
                if (n == index) break;
                value();
                blank();
                in_.get();  // ','
            }
        }
        value();
        return in_.offset();
    }

private:
    void blank() {
        for (int c; (c = in_.peek()) == ' ' || c == '\t' || c == '\n' || c == '\r';) in_.get();
    }
    void string() {
        in_.get();
        for (int c; (c = in_.get()) >= 0 && c != '"';)
            if (c == '\\') in_.get();
    }
    void value() {
        blank();
        const int c = in_.peek();
        if (c == '"') return string();
        if (c != '{' && c != '[') {
            for (int d; (d = in_.peek()) > 0 && !std::strchr(" \t\n\r,]}", d);) in_.get();
            return;
        }
        const char close = c == '{' ? '}' : ']';
        in_.get();
        blank();
        if (in_.peek() == close) {
            in_.get();
            return;
        }
        for (;;) {
            if (c == '{') {
                blank();
                string();
                blank();
                in_.get();  // ':'
            }
            value();
            blank();
            const int next = in_.get();  // ',' or the closing bracket
            if (next != ',') return;
        }
    }

    Input in_;
};

// The value the innermost failing reader of this thread noted.
thread_local const Value* failed_at = nullptr;

// `error` with the place of the last byte of the noted value in `root`, read by `scan` and
// `again` from the start of the document.
std::string placed_failure(const Value& root, std::string_view error, Input scan, Input again) {
    Path path;
    if (!failed_at || !find_path(root, failed_at, path)) path.clear();
    const std::uint64_t end = Scan(std::move(scan)).end_of(path);
    return fmt::format("{} at {}", error, place(std::move(again), end == 0 ? 0 : end - 1));
}

AppError file_too_long(std::uint64_t max_bytes) {
    return AppError::from_json(fmt::format("file larger than {} bytes", max_bytes));
}

}  // namespace

bool too_large(std::string_view reading_error) { return reading_error.starts_with(too_large_in_memory()); }

namespace {

// The bytes `write_pretty` writes for a text, quotes included: escapes as it writes them, and
// each byte of a text that is not UTF-8 taken as the replacement character it becomes.
std::uint64_t quoted_bytes(std::string_view s) {
    const bool utf8 = text::is_valid_utf8(s);
    std::uint64_t n = 2;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
        else if (c < 0x20) n += 6;
        else if (c >= 0x80 && !utf8) n += 3;
        else n += 1;
    }
    return n;
}

// A text read back: its storage, at the length of its written form, which bounds both what it
// decodes to and the length a long one is measured at before it is made.
std::uint64_t text_read_back(std::uint64_t quoted) { return text_storage(quoted - 2); }

// A list of `n` items of `item` bytes grown one at a time by doubling: its last storage and the
// one before, which the reading holds together for a moment.
std::uint64_t grown_list(std::size_t n, std::size_t item) {
    if (n == 0) return 0;
    const std::uint64_t capacity = std::bit_ceil(n);
    return allocation(item * capacity) + allocation(item * (capacity / 2));
}

}  // namespace

Footprint footprint(const Value& v, std::size_t depth) {
    // The reading's counts as `Parser` makes them, each passing one as if held to the end.
    const std::uint64_t indent = 2 * (depth + 1);
    // "{\n", the members each indented and ",\n" between them, then "\n", the outer indent and "}".
    auto frame = [&](std::size_t n) { return n == 0 ? 2 : 2 + n * indent + 2 * (n - 1) + 2 + 2 * depth; };
    Footprint out;
    if (v.is_string()) {
        const std::uint64_t quoted = quoted_bytes(v.get_ref<const std::string&>());
        out.text = quoted;
        out.tree = allocation(sizeof(std::string)) + text_read_back(quoted);
    } else if (v.is_array()) {
        const auto& items = v.get_ref<const Value::array_t&>();
        out.text = frame(items.size());
        out.tree = allocation(sizeof(Value::array_t)) + grown_list(items.size(), sizeof(Value));
        for (const Value& item : items) out += footprint(item, depth + 1);
        ++out.nesting;
    } else if (v.is_object()) {
        const Members& items = members(v);
        out.text = frame(items.size());
        out.tree = allocation(sizeof(Value::object_t)) +
                   grown_list(items.size(), sizeof(std::pair<std::string, Value>)) +
                   allocation(sizeof(Members::value_type) * items.size());
        for (const auto& [key, item] : items) {
            const std::uint64_t quoted = quoted_bytes(key);
            out.text += quoted + 2;  // ": "
            out.tree += text_read_back(quoted);
            out += footprint(item, depth + 1);
        }
        ++out.nesting;
    } else if (v.is_number_unsigned() || v.is_number_integer()) {
        std::uint64_t n = v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            const std::int64_t i = v.get<std::int64_t>();
            out.text = i < 0;
            n = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
        }
        do ++out.text;
        while (n /= 10);
    } else if (v.is_number()) {
        out.text = 25;  // the longest a double is written: "-1.7976931348623157e+308" and a spare
    } else {
        out.text = v.is_boolean() && !v.get<bool>() ? 5 : 4;  // false, true, null
    }
    return out;
}

Decoded<void> reads_back(std::string_view text, std::uint64_t max_bytes) {
    if (text.size() > max_bytes) return std::unexpected(fmt::format("file larger than {} bytes", max_bytes));
    auto tree = parse_value(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    dismantle(*tree);
    return {};
}

Decoded<Value> parse_value(std::string_view text) {
    Input in(text);
    Parser p(in);
    auto v = parse_input(p);
    if (!v) return std::unexpected(placed_error(p, Input(text)));
    return std::move(*v);
}

Result<FileDocument> parse_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    files::UniqueFd file = TRY(files::open_regular(path));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(AppError::from_errno(errno, path.native()));
    // Damaged without a byte read: nothing longer is ever written.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(file_too_long(max_bytes));
    Input in(file.get(), 0, max_bytes);
    Parser p(in);
    auto v = parse_input(p);
    if (in.read_error() != 0) return fail(AppError::from_errno(in.read_error(), path.native()));
    if (in.too_long()) return fail(file_too_long(max_bytes));
    if (!v) return fail(AppError::from_json(placed_error(p, Input(file.get(), 0, max_bytes))));
    return FileDocument(std::move(*v), std::move(file), max_bytes);
}

void note_failure(const Value& v) {
    // A note left by a reader whose failure was taken back (another form was tried after it)
    // lies outside the value failing now.
    Path inside;
    if (!failed_at || !find_path(v, failed_at, inside)) failed_at = &v;
}

void note_failure_as(const Value& copy, const Value& original) {
    Path path;
    if (!failed_at || !find_path(copy, failed_at, path)) return;
    failed_at = at_path(original, path);
}

FileDocument::~FileDocument() { dismantle(value_); }

FailurePlace::FailurePlace() : outer_(std::exchange(failed_at, nullptr)) {}
FailurePlace::~FailurePlace() { failed_at = outer_; }

std::string FailurePlace::placed(std::string_view text, const Value& root, std::string_view error) const {
    return placed_failure(root, error, Input(text), Input(text));
}

std::string FailurePlace::placed(const FileDocument& doc, std::string_view error) const {
    const int fd = doc.file_.get();
    return placed_failure(doc.value_, error, Input(fd, 0, doc.max_bytes_), Input(fd, 0, doc.max_bytes_));
}

Result<Value> parse(std::string_view text) {
    auto v = parse_value(text);
    if (!v) return fail(AppError::from_json(v.error()));
    return std::move(*v);
}

}  // namespace qelm::json
