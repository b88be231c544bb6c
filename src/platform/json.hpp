#pragma once
// Strict JSON reading and the writers every file, answer and message goes through.
//
// Reading never throws. Records are read with `fields`, which follows one rule everywhere:
// keys match exactly, unknown keys are skipped, a known key given twice is refused,
// a missing required key is refused, and a value of the wrong kind or range is refused.
// A document read from text or from a file names the line and column of every failure.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/json_fwd.hpp"

namespace qelm::json {

// A reading failure: the reader's description, without the "malformed data" prefix.
template <class T>
using Decoded = std::expected<T, std::string>;

// The most the tree of one reading may take in memory: every value, member and text at what
// its storage takes from the allocator, and what the reading holds besides for a moment (a
// growing list's old and new storage, a long number's digits). A document whose tree would
// pass it is refused as it is read, whatever its shape, and counts as damaged (a stored one)
// or too large (an answer). A version manifest or an asset index takes a few MiB; the budget
// leaves a command room for what it builds from the tree and answers within about 100 MiB.
inline constexpr std::uint64_t max_tree_bytes = 16ull << 20;
// Whether a reading failed for a document past the budget: "document larger than {} bytes in
// memory", placed where the reader was.
bool too_large(std::string_view reading_error);

// What a value takes in a document written by `write_pretty` and read back: at most `text`
// bytes of the text (its own, from its first character to its last, nested `depth` levels
// deep) and at most `tree` of a reading's budget. Never less than the truth, so parts whose
// footprints add up within a reader's limits make a document that reader takes.
// `nesting` is how many arrays and objects deep it goes (a reading takes at most 128).
struct Footprint {
    std::uint64_t text = 0;
    std::uint64_t tree = 0;
    std::size_t nesting = 0;
    // Side by side in one container.
    Footprint& operator+=(const Footprint& o) {
        text += o.text;
        tree += o.tree;
        nesting = std::max(nesting, o.nesting);
        return *this;
    }
};
Footprint footprint(const Value& v, std::size_t depth = 0);
// The most arrays and objects a reading takes inside one another.
inline constexpr std::size_t max_nesting = 128;

// Whether a reader that takes at most `max_bytes` of text reads `text` back: as that reading
// finds it, the tree within `max_tree_bytes` and the nesting within `max_nesting`. Its failure
// otherwise. What a writer asks before it stores a document.
Decoded<void> reads_back(std::string_view text, std::uint64_t max_bytes);

// Parses one JSON document. Text after the value (a NUL byte too), bad UTF-8, nesting deeper
// than 128 levels and a tree past `max_tree_bytes` are errors; syntax errors name the line and
// column. Every string is built at its full length once, never grown by copying, so a long one
// costs its own size.
Decoded<Value> parse_value(std::string_view text);
// The same, with a failure as `internal` "malformed data: {}".
Result<Value> parse(std::string_view text);

// Lets go of a tree from its leaves up, leaving it null. The library's own destruction first
// moves every value of a container into a list of its own, which for a reading's tree may hold
// about as much again; this holds nothing beside the tree.
void dismantle(Value& tree);

// A document parsed from a file, with the file kept open to name the place of a failure. Its
// tree goes as `dismantle` lets go of it.
class FileDocument {
public:
    FileDocument(Value value, files::UniqueFd file, std::uint64_t max_bytes)
        : value_(std::move(value)), file_(std::move(file)), max_bytes_(max_bytes) {}
    FileDocument(FileDocument&&) = default;
    FileDocument& operator=(FileDocument&&) = default;
    ~FileDocument();
    const Value& value() const { return value_; }

private:
    friend class FailurePlace;
    Value value_;
    files::UniqueFd file_;
    std::uint64_t max_bytes_;
};

// Parses the JSON document in a regular file (opened as `files::open_regular` does) piece by
// piece as it is read, so its text is never held whole: a stored document costs about the
// memory of what it holds. A file that cannot be opened or read is `io`; one longer than
// `max_bytes`, or whose tree would pass `max_tree_bytes`, counts as damaged, like bad
// content: `internal` "malformed data: {}".
Result<FileDocument> parse_file(const std::filesystem::path& path, std::uint64_t max_bytes);

namespace test_seam {
// How much of a file is read at a time: tests make it small, to put a piece's end anywhere.
inline std::size_t piece_bytes = 64 << 10;
}  // namespace test_seam

// Compact text in the value's own member order.
std::string write(const Value& v);

// A document as `write` writes it, in pieces that follow one another: an answer too large to hold
// twice is written a piece at a time as it is made and handed on as it stands, never built as one
// tree nor copied into one text.
struct Written {
    std::vector<std::string> pieces;
};
// Two-space indentation, as every file of the launcher is written; no final newline.
std::string write_pretty(const Value& v);
// Compact text with object keys in ascending byte order at every level.
std::string write_sorted(const Value& v);
// The value with keys sorted at every level (a key given twice keeps its last value); what it
// holds is moved, never copied, from a value given as it goes.
Value sorted(Value v);

// Appends `s` as a JSON string, quoted and escaped exactly as `write` does it; invalid
// UTF-8 becomes U+FFFD.
void append_quoted(std::string& out, std::string_view s);

// The last value of `key` in an object (the generic reading of a repeated key), or null.
const Value* find(const Value& obj, std::string_view key);

// The object with each member named by an alias (first of a pair) renamed to its field
// (second), in place; so a record reader sees the field twice when both names are given.
// Anything but an object is returned as it is.
Value with_aliases(const Value& v, std::initializer_list<std::pair<std::string_view, std::string_view>> aliases);

// A short description of a value for error texts: `string "x"`, `integer `-1``, ...
std::string describe(const Value& v);

// ---- codecs ----------------------------------------------------------------
//
// A record says how it is read and written once, in a static member `codec`: a `Codec`
// (both ways), a `Reader` (only read) or a `Writer` (only written). They hold plain
// function pointers, so each is constant-initialised and usable before any other static.
// `json::codec<desc>` (and `reader`, `writer`) builds one from a record description below;
// a hand-written reader or writer is given as the function itself.

template <class T>
struct Reader {
    Decoded<T> (*read)(const Value&);
};
template <class T>
struct Writer {
    Value (*write)(const T&);
};
template <class T>
struct Codec {
    Decoded<T> (*read)(const Value&);
    Value (*write)(const T&);
};

// ---- decoding single values ------------------------------------------------

template <class T>
struct Decoder;  // specialised below; records are read through their `codec`

template <class T>
concept Record = requires(const Value& v) {
    { T::codec.read(v) } -> std::same_as<Decoded<T>>;
};

// Marks `v` as the value a reading failure concerns, unless a value inside it already is:
// the innermost reader that fails names the place, which `read_document` turns into a line
// and column. Every `decode` that fails marks its value.
void note_failure(const Value& v);

template <class T>
Decoded<T> decode(const Value& v) {
    Decoded<T> r = [&] {
        if constexpr (Record<T>) return T::codec.read(v);
        else return Decoder<T>::read(v);
    }();
    if (!r) note_failure(v);
    return r;
}

// While a document is read: the value a failure was noted for, kept from the readers below,
// and the place in the document's text it stands at.
class FailurePlace {
public:
    FailurePlace();
    ~FailurePlace();
    FailurePlace(const FailurePlace&) = delete;
    FailurePlace& operator=(const FailurePlace&) = delete;
    // `error` followed by " at line {} column {}": the last character of the noted value in
    // `text`, from which `root` was parsed (the whole document when nothing was noted).
    std::string placed(std::string_view text, const Value& root, std::string_view error) const;
    // The same in a document parsed from a file, which is read again for it.
    std::string placed(const FileDocument& doc, std::string_view error) const;

private:
    const Value* outer_;
};

// While one lives on a thread, what the readers take from a tree is moved out of it, never
// copied: for a document's own tree, thrown away once read, so that a long string is never
// held twice. The readers of such a document read each value once.
class TakingScope {
public:
    TakingScope();
    ~TakingScope();
    TakingScope(const TakingScope&) = delete;
    TakingScope& operator=(const TakingScope&) = delete;

private:
    bool outer_;
};
// `v`, moved out of its tree while a `TakingScope` lives, else copied.
Value taken(const Value& v);

// Reads a document: parses `text` and gives the value to `read`, which takes what it keeps out
// of the tree (`TakingScope`). A failure of either names the line and column it concerns.
template <class F>
auto read_document(std::string_view text, F&& read) -> std::invoke_result_t<F&, const Value&> {
    auto v = parse_value(text);
    if (!v) return std::unexpected(std::move(v.error()));
    FailurePlace place;
    TakingScope taking;  // the tree is this reading's own
    auto r = read(std::as_const(*v));
    if (!r) r = std::unexpected(place.placed(text, *v, r.error()));
    dismantle(*v);
    return r;
}
template <class T>
Decoded<T> decode_text(std::string_view text) {
    return read_document(text, [](const Value& v) { return decode<T>(v); });
}

// Reads the document in a file, as `parse_file` parses it, and gives its value to `read`, which
// takes what it keeps out of the tree (`TakingScope`). A failure of `read` names its line and
// column, as "malformed data: {}".
template <class F>
auto read_file(const std::filesystem::path& path, std::uint64_t max_bytes, F&& read)
    -> Result<typename std::invoke_result_t<F&, const Value&>::value_type> {
    FileDocument doc = TRY(parse_file(path, max_bytes));
    FailurePlace place;
    TakingScope taking;
    auto r = read(doc.value());
    if (!r) return fail(AppError::from_json(place.placed(doc, r.error())));
    return std::move(*r);
}
template <class T>
Result<T> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return read_file(path, max_bytes, [](const Value& v) { return decode<T>(v); });
}

// Decodes into a Result with the standard conversion of a reading failure.
template <class T>
Result<T> read(const Value& v) {
    auto r = decode<T>(v);
    if (!r) return fail(AppError::from_json(r.error()));
    return std::move(*r);
}
template <class T>
Result<T> read_text(std::string_view text) {
    auto r = decode_text<T>(text);
    if (!r) return fail(AppError::from_json(r.error()));
    return std::move(*r);
}

std::string type_error(const Value& v, std::string_view expected);

template <>
struct Decoder<Value> {
    static Decoded<Value> read(const Value& v) { return taken(v); }
};
template <>
struct Decoder<bool> {
    static Decoded<bool> read(const Value& v);
};
template <>
struct Decoder<std::string> {
    static Decoded<std::string> read(const Value& v);
};
template <>
struct Decoder<double> {
    static Decoded<double> read(const Value& v);
};

Decoded<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
Decoded<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Decoder<T> {
    static Decoded<T> read(const Value& v) {
        constexpr std::string_view name = [] {
            if constexpr (std::is_unsigned_v<T>) {
                if constexpr (sizeof(T) == 1) return "u8";
                else if constexpr (sizeof(T) == 2) return "u16";
                else if constexpr (sizeof(T) == 4) return "u32";
                else return "u64";
            } else {
                if constexpr (sizeof(T) == 1) return "i8";
                else if constexpr (sizeof(T) == 2) return "i16";
                else if constexpr (sizeof(T) == 4) return "i32";
                else return "i64";
            }
        }();
        if constexpr (std::is_unsigned_v<T>) {
            auto r = read_unsigned(v, std::numeric_limits<T>::max(), name);
            if (!r) return std::unexpected(r.error());
            return static_cast<T>(*r);
        } else {
            auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
            if (!r) return std::unexpected(r.error());
            return static_cast<T>(*r);
        }
    }
};

template <class T>
struct Decoder<std::optional<T>> {
    static Decoded<std::optional<T>> read(const Value& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = decode<T>(v);
        if (!r) return std::unexpected(r.error());
        return std::optional<T>(std::move(*r));
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static Decoded<std::vector<T>> read(const Value& v) {
        if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = decode<T>(e);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// Maps: a key given twice keeps its last value.
template <class T>
struct Decoder<std::map<std::string, T>> {
    static Decoded<std::map<std::string, T>> read(const Value& v) {
        if (!v.is_object()) return std::unexpected(type_error(v, "a map"));
        std::map<std::string, T> out;
        for (const auto& [k, e] : v.items()) {
            auto r = decode<T>(e);
            if (!r) return std::unexpected(r.error());
            out.insert_or_assign(k, std::move(*r));
        }
        return out;
    }
};

// ---- records ---------------------------------------------------------------

class Field {
public:
    enum class Mode : std::uint8_t { required, optional, defaulted };

    using Reader = Decoded<void> (*)(const Value&, void*);

    template <class T>
    Field(std::string_view key, Mode mode, T& out) : key_(key), mode_(mode), out_(&out), read_(&Field::read_into<T>) {}
    // `read` fills `*out` from a value.
    Field(std::string_view key, Mode mode, void* out, Reader read) : key_(key), mode_(mode), out_(out), read_(read) {}

    std::string_view key() const { return key_; }
    Mode mode() const { return mode_; }
    Decoded<void> read(const Value& v) const { return read_(v, out_); }

private:
    template <class T>
    static Decoded<void> read_into(const Value& v, void* out) {
        auto r = decode<T>(v);
        if (!r) return std::unexpected(r.error());
        *static_cast<T*>(out) = std::move(*r);
        return {};
    }

    std::string_view key_;
    Mode mode_;
    void* out_;
    Reader read_;
};

// A key that must be present (null is allowed only when T is an optional).
template <class T>
Field req(std::string_view key, T& out) {
    return {key, Field::Mode::required, out};
}
// A key that may be missing or null.
template <class T>
Field opt(std::string_view key, std::optional<T>& out) {
    return {key, Field::Mode::optional, out};
}
// A key that may be missing (the field keeps its default); null is a type error.
template <class T>
Field def(std::string_view key, T& out) {
    return {key, Field::Mode::defaulted, out};
}

// A text field: null or a missing key leave the empty text; anything but a text is refused.
inline Field null_as_default(std::string_view key, std::string& out) { return {key, Field::Mode::optional, out}; }
// A list-of-texts field: null or a missing key leave the empty list.
inline Field null_as_default_list(std::string_view key, std::vector<std::string>& out) {
    return {key, Field::Mode::optional, out};
}

// One text or a list of texts, read as a list (one text gives a list of that text).
struct OneOrMany {
    std::vector<std::string> items;
    static const Reader<OneOrMany> codec;
    operator std::vector<std::string>() && { return std::move(items); }
};

struct RecordShape {
    std::string_view name;  // for error texts ("struct Profile")
    bool array_form = false;  // also read a JSON array holding the fields in order;
        // missing trailing elements keep defaults unless required
};

// Reads the members of an object (or, where allowed, an array) into the fields,
// in document order, the way every record of the launcher is read.
Decoded<void> fields(const Value& v, RecordShape shape, std::span<const Field> fs);
inline Decoded<void> fields(const Value& v, RecordShape shape, std::initializer_list<Field> fs) {
    return fields(v, shape, std::span<const Field>(fs.begin(), fs.size()));
}

// ---- writing values --------------------------------------------------------

template <class T>
struct Encoder;  // specialised for values that are not written as they convert (enumerations)

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_list = false;
template <class T>
inline constexpr bool is_list<std::vector<T>> = true;
template <class T>
inline constexpr bool is_map = false;
template <class T>
inline constexpr bool is_map<std::map<std::string, T>> = true;

// A value as written: records through their `codec`, an absent optional as null, lists as
// arrays, maps as objects in key order, anything else as it converts.
template <class T>
Value to_value(const T& x) {
    if constexpr (requires { T::codec.write(x); }) {
        return T::codec.write(x);
    } else if constexpr (requires { Encoder<T>::write(x); }) {
        return Encoder<T>::write(x);
    } else if constexpr (is_optional<T>) {
        return x ? to_value(*x) : Value(nullptr);
    } else if constexpr (is_list<T>) {
        Value out = Value::array();
        for (const auto& e : x) out.push_back(to_value(e));
        return out;
    } else if constexpr (is_map<T>) {
        // A map's keys are distinct and in order: each member goes in at the end, unsearched
        // (a look-up per key would make a long map quadratic).
        Value out = Value::object();
        auto& into = out.get_ref<Value::object_t&>();
        into.reserve(x.size());
        for (const auto& [k, e] : x) into.emplace_back(k, to_value(e));
        return out;
    } else {
        return Value(x);
    }
}

template <class T>
Value optional_value(const std::optional<T>& o) {
    return to_value(o);
}

// ---- record descriptions ---------------------------------------------------
//
// A record states each member once: its key, how the key is read (`req`, `opt`, `def`
// as above, with an optional `alias`) and the member it fills. The reader (`fields`, with
// its texts) and the writer (the members in the order stated) are both built from that
// one list:
//
//   constexpr auto legal_doc = json::describe<LegalDoc>({"LegalDoc"},
//       json::req("kind", &LegalDoc::kind),
//       json::opt("published_at", &LegalDoc::published_at).alias("effective_at"));
//   legal_doc.read(v) -> Decoded<LegalDoc>;  legal_doc.write(doc) -> the object
//   constinit const json::Codec<LegalDoc> LegalDoc::codec = json::codec<legal_doc>;
//
// Members shared by two records are stated once with `json::members(...)` and given to
// both descriptions in place of the single members.

template <class C, class F>
class Member {
public:
    constexpr Member(std::string_view key, Field::Mode mode, F C::*member) : key_(key), mode_(mode), member_(member) {}

    // Another name the key is also read from; giving both is a repeated key.
    constexpr Member alias(std::string_view other) const {
        Member m = *this;
        m.alias_ = other;
        return m;
    }
    // Read, never written.
    constexpr Member read_only() const {
        Member m = *this;
        m.written_ = false;
        return m;
    }
    // Written through `fn` instead of `to_value`.
    constexpr Member written_as(Value (*fn)(const F&)) const {
        Member m = *this;
        m.write_ = fn;
        return m;
    }
    // Read as a `W` (its texts included) and then converted to the member; when `W` is an
    // optional, none leaves the member as it is.
    template <class W>
    constexpr Member read_as() const {
        Member m = *this;
        m.read_ = &Member::read_through<W>;
        return m;
    }

    std::string_view key() const { return key_; }
    std::string_view alias_name() const { return alias_; }
    Field field(C& record) const {
        if (read_) return Field(key_, mode_, &(record.*member_), read_);
        return Field(key_, mode_, record.*member_);
    }
    // Put in at the end, unsearched: a record's keys are distinct.
    void write(Value::object_t& out, const C& record) const {
        if (written_) out.emplace_back(std::string(key_), write_ ? write_(record.*member_) : to_value(record.*member_));
    }

private:
    template <class W>
    static Decoded<void> read_through(const Value& v, void* out) {
        auto r = decode<W>(v);
        if (!r) return std::unexpected(r.error());
        if constexpr (is_optional<W>) {
            if (*r) *static_cast<F*>(out) = F(std::move(**r));
        } else {
            *static_cast<F*>(out) = F(std::move(*r));
        }
        return {};
    }

    std::string_view key_;
    Field::Mode mode_;
    F C::*member_;
    std::string_view alias_;
    bool written_ = true;
    Value (*write_)(const F&) = nullptr;
    Field::Reader read_ = nullptr;
};

template <class C, class F>
constexpr Member<C, F> req(std::string_view key, F C::*member) {
    return {key, Field::Mode::required, member};
}
// Missing or null keeps the member's default (for an optional member: none).
template <class C, class F>
constexpr Member<C, F> opt(std::string_view key, F C::*member) {
    return {key, Field::Mode::optional, member};
}
template <class C, class F>
constexpr Member<C, F> def(std::string_view key, F C::*member) {
    return {key, Field::Mode::defaulted, member};
}

// Several members in their order, to be stated in more than one description.
template <class... M>
constexpr std::tuple<M...> members(M... m) {
    return {m...};
}

using Aliases = std::span<const std::pair<std::string_view, std::string_view>>;
Value with_aliases(const Value& v, Aliases aliases);
// A failure noted inside `copy` is noted at the same place in `original`, of which it is a copy.
void note_failure_as(const Value& copy, const Value& original);

template <class T, class Members>
class Description {
public:
    using record = T;
    static constexpr std::size_t size = std::tuple_size_v<Members>;

    constexpr Description(RecordShape shape, Members members) : shape_(shape), members_(members) {}

    // Reads into `record`, whose values stay where a key is missing.
    Decoded<T> read(const Value& v, T record = T{}) const {
        std::array<std::pair<std::string_view, std::string_view>, size> aliases{};
        std::size_t n = 0;
        auto note = [&](const auto& m) {
            if (!m.alias_name().empty()) aliases[n++] = {m.alias_name(), m.key()};
        };
        std::apply([&](const auto&... m) { (note(m), ...); }, members_);
        auto fs = std::apply([&](const auto&... m) { return std::array<Field, size>{m.field(record)...}; }, members_);
        if (n == 0) {
            TRY(fields(v, shape_, fs));
        } else {
            const Value renamed = with_aliases(v, Aliases(aliases.data(), n));
            if (auto r = fields(renamed, shape_, fs); !r) {
                note_failure_as(renamed, v);
                return std::unexpected(std::move(r.error()));
            }
        }
        return record;
    }

    Value write(const T& record) const {
        Value out = Value::object();
        auto& into = out.get_ref<Value::object_t&>();
        into.reserve(std::tuple_size_v<Members>);  // no spare room in each of a long list of records
        std::apply([&](const auto&... m) { (m.write(into, record), ...); }, members_);
        return out;
    }

private:
    RecordShape shape_;
    Members members_;
};

template <class M>
constexpr auto as_members(const M& m) {
    return std::tuple<M>(m);
}
template <class... M>
constexpr auto as_members(const std::tuple<M...>& m) {
    return m;
}

// The record's description from its members (and groups of members) in order.
template <class T, class... M>
constexpr auto describe(RecordShape shape, M... parts) {
    auto all = std::tuple_cat(as_members(parts)...);
    return Description<T, decltype(all)>(shape, all);
}

// The codecs of a description with static storage (`constexpr auto desc = describe...`).
template <const auto& D>
using described = typename std::remove_cvref_t<decltype(D)>::record;

template <const auto& D>
Decoded<described<D>> read_described(const Value& v) {
    return D.read(v);
}
template <const auto& D>
Value write_described(const described<D>& x) {
    return D.write(x);
}

template <const auto& D>
inline constexpr Reader<described<D>> reader{&read_described<D>};
template <const auto& D>
inline constexpr Writer<described<D>> writer{&write_described<D>};
template <const auto& D>
inline constexpr Codec<described<D>> codec{&read_described<D>, &write_described<D>};

}  // namespace qelm::json
