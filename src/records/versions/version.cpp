/*
 * Parses version texts into numeric parts and an optional pre-release, orders them, and checks
 * requirements against a parsed version. parse_version feeds compare_versions, which token_matches
 * uses for each comparator. comparators_match needs every token of one string to hold, and
 * requirement_matches needs any one string of an array. A text that does not parse is ordered byte
 * by byte and matches only a token naming its exact text. describe_requirement renders the same
 * JSON shapes as text.
 */
#include "records/versions/version.hpp"

#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace qelm::versions {
namespace {

// A non-empty run of ASCII digits whose value fits 64 bits.
std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // n * 10 + d fits only if n <= (max - d) / 10, using integer division, so the twentieth
        // digit of "18446744073709551616" is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::vector<std::string_view> split_dots(std::string_view s) { return text::split(s, '.'); }

std::strong_ordering bytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

using Wide = unsigned __int128;  // bounds of ^ and ~ may exceed 64 bits

// Numeric parts position by position, a missing part counting as 0.
template <class A, class B>
std::strong_ordering numbers(const std::vector<A>& a, const std::vector<B>& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // Widened so the +1 bounds built for ^ and ~ cannot wrap at UINT64_MAX; a missing part is
        // 0, so "1.2" equals "1.2.0".
        Wide x = i < a.size() ? Wide(a[i]) : 0, y = i < b.size() ? Wide(b[i]) : 0;
        if (x != y) return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
}

std::strong_ordering pre_release(std::string_view a, std::string_view b) {
    auto xs = split_dots(a), ys = split_dots(b);
    for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
        auto x = decimal(xs[i]), y = decimal(ys[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        // A numeric identifier ranks below an alphanumeric one; two alphanumeric ones compare as
        // bytes.
        if (x && y) c = *x <=> *y;
        else if (x) c = std::strong_ordering::less;
        else if (y) c = std::strong_ordering::greater;
        else c = bytes(xs[i], ys[i]);
        if (c != 0) return c;
    }
    // When all shared identifiers are equal, more identifiers rank later: "alpha" < "alpha.1".
    return xs.size() <=> ys.size();
}

// One whitespace-free comparator token against a version.
bool token_matches(std::string_view token, const ParsedVersion& v) {
    static constexpr std::string_view ops[] = {">=", "<=", ">", "<", "=", "~", "^"};
    std::string_view op;
    // ">=" and "<=" are listed before ">" and "<" so the longer operator wins. A token with no
    // operator leaves op empty and means equality.
    for (auto o : ops) {
        if (token.starts_with(o)) {
            op = o;
            break;
        }
    }
    std::string_view operand = token.substr(op.size());

    // An unparsed version matches only an equality token whose operand is exactly its trimmed
    // text.
    if (!v.valid) return (op.empty() || op == "=") && operand == v.text;

    auto pieces = split_dots(operand);
    auto wildcard =
        std::find_if(pieces.begin(), pieces.end(), [](std::string_view p) { return p == "*" || p == "x" || p == "X"; });
    if (wildcard != pieces.end()) {
        // A prefix match: the operator plays no part.
        for (std::size_t i = 0; pieces.begin() + static_cast<std::ptrdiff_t>(i) != wildcard; ++i) {
            std::string_view p = pieces[i];
            if (p.starts_with('+')) p.remove_prefix(1);
            auto n = decimal(p);
            if (!n) return false;
            std::uint64_t have = i < v.numbers.size() ? v.numbers[i] : 0;
            if (*n != have) return false;
        }
        return true;
    }

    ParsedVersion b = parse_version(operand);
    if (!b.valid) return false;
    auto c = compare_versions(v, b);
    if (op.empty() || op == "=") return c == 0;
    if (op == ">=") return c >= 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    if (op == "<") return c < 0;
    // ^ and ~: at least the operand, and numerically below the next breaking version.
    std::vector<Wide> bound;
    // "~1.2.3" gives the bound [1,3], so 1.2.3 <= v < 1.3. "~1" and every "^" bound only the major
    // part, so "^0.2.0" accepts 0.9 but not 1.0.
    if (op == "~" && b.numbers.size() >= 2) bound = {Wide(b.numbers[0]), Wide(b.numbers[1]) + 1};
    else bound = {Wide(b.numbers[0]) + 1};
    return c >= 0 && numbers(v.numbers, bound) < 0;
}

}  // namespace

ParsedVersion parse_version(std::string_view input) {
    ParsedVersion out;
    out.text = std::string(text::trim(input));
    std::string_view rest = out.text;
    // Build metadata is cut before parsing but stays in text, so "1.0+a" and "1.0+b" compare equal
    // when both parse.
    rest = rest.substr(0, rest.find('+'));
    std::optional<std::string> pre;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        // The pre-release is everything after the first dash; "1.0-" yields an empty one.
        pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
    }
    std::vector<std::uint64_t> nums;
    for (auto piece : split_dots(rest)) {
        auto n = decimal(piece);
        // Returns with text set, valid false, and numbers and pre left empty.
        if (!n) return out;  // not valid: no numbers, no pre-release
        nums.push_back(*n);
    }
    out.numbers = std::move(nums);
    out.pre = std::move(pre);
    out.valid = true;
    return out;
}

std::strong_ordering compare_versions(const ParsedVersion& a, const ParsedVersion& b) {
    // This byte fallback for mixed parsed and unparsed texts is what can make the order cyclic.
    if (!a.valid || !b.valid) return bytes(a.text, b.text);
    if (auto c = numbers(a.numbers, b.numbers); c != 0) return c;
    if (!a.pre && !b.pre) return std::strong_ordering::equal;
    // With equal numbers, a release ranks above any of its pre-releases.
    if (!a.pre) return std::strong_ordering::greater;
    if (!b.pre) return std::strong_ordering::less;
    return pre_release(*a.pre, *b.pre);
}

std::strong_ordering compare_version_texts(std::string_view a, std::string_view b) {
    return compare_versions(parse_version(a), parse_version(b));
}

bool comparators_match(std::string_view requirement, const ParsedVersion& v) {
    for (std::string_view token : text::split_whitespace(requirement)) {
        // Bare "*" tokens are skipped, so an empty or all-"*" string matches every version.
        if (token == "*") continue;
        if (!token_matches(token, v)) return false;
    }
    return true;
}

bool requirement_matches(const json::Value& r, const ParsedVersion& v) {
    if (r.is_null()) return true;
    if (r.is_string()) return comparators_match(r.get_ref<const std::string&>(), v);
    if (r.is_array()) {
        // Non-string entries are ignored, so an array without strings never matches.
        for (const auto& e : r)
            if (e.is_string() && comparators_match(e.get_ref<const std::string&>(), v)) return true;
    }
    return false;
}

bool version_matches(const json::Value& requirement, std::string_view version) {
    return requirement_matches(requirement, parse_version(version));
}

std::string describe_requirement(const json::Value& r) {
    if (r.is_string()) return r.get<std::string>();
    if (r.is_array()) {
        std::string out;
        bool first = true;
        for (const auto& e : r) {
            if (!e.is_string()) continue;
            if (!first) out += " or ";
            out += e.get_ref<const std::string&>();
            first = false;
        }
        return out;
    }
    // Null and any other non-string, non-array value are described as "*".
    return "*";
}

}  // namespace qelm::versions
