/*
 * Parses absolute URLs in the manner of the WHATWG URL rules and returns their normalized parts.
 * parse strips whitespace and reads the scheme. It keeps a non-special URL's remainder verbatim as
 * its path, and hands special schemes to parse_special, which splits out authority, path, query
 * and fragment and percent-encodes each with its own set. Hosts go through percent-decoding, IDNA
 * via ICU, a forbidden-character check and IPv4 or IPv6 canonicalization. Helpers throw Failure
 * from any depth, and only parse catches it, reporting the text and returning no URL.
 */
#include "platform/whatwg_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/url_encoding.hpp"

namespace qelm::whatwg {
namespace {

// Every throw passes a string literal, so text stays valid after unwinding.
struct Failure {
    const char* text;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return url::hex_value(c) >= 0; }
using url::hex_value;
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Also decides is_special: a scheme is special when it has a default port or is "file".
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// ---- percent-encoding --------------------------------------------------------------

enum class Set { fragment, query, special_query, path, userinfo };

// True when a byte must be percent-encoded in the given component. Every set encodes controls, DEL
// and non-ASCII bytes, then adds its own printable characters, with userinfo the widest.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and every non-ASCII byte
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case Set::fragment: return any(" \"<>`");
        case Set::query: return any(" \"#<>");
        case Set::special_query: return any(" \"#<>'");
        case Set::path: return any(" \"#<>?^`{}");
        case Set::userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

// Uses upper-case hex, so "é" (C3 A9) becomes "%C3%A9".
void encode_into(std::string& out, std::string_view in, Set set) {
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) out += fmt::format("%{:02X}", c);
        else out.push_back(ch);
    }
}

// ---- hosts ---------------------------------------------------------------------------

bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// An IPv4 number part; none when it is not a number. Values beyond 2^32 saturate.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // The prefix picks the radix: "0x" or "0X" means hex, any other leading "0" with more digits
    // means octal, and anything else is decimal. "0x" alone reads as 0, and "08" fails because 8
    // is not an octal digit.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (is_digit(c) && c - '0' < radix) d = c - '0';
        else return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Clamping at 2^40 keeps the accumulator from overflowing on long input while staying
        // above every limit parse_ipv4 checks, so an oversized part is still rejected.
        if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) { return text::split(s, '.'); }

// The last dot-separated label, ignoring one trailing empty label, decides: a label that is all
// digits or that ipv4_number reads returns true. "example.com." looks at "com" and returns false,
// while "a.0x1" returns true.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) throw Failure{"invalid IPv4 address"};
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) throw Failure{"invalid IPv4 address"};
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) throw Failure{"invalid IPv4 address"};
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) throw Failure{"invalid IPv4 address"};
    std::uint64_t addr = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

std::string parse_ipv6(std::string_view in) {
    const Failure bad{"invalid IPv6 address"};
    // a holds the eight 16-bit pieces. compress is the piece index where "::" stood, and the
    // pieces written after it are moved to the end afterwards.
    std::array<std::uint16_t, 8> a{};
    std::size_t piece = 0, p = 0;
    std::optional<std::size_t> compress;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    // A leading "::" must be exactly two colons, so a single leading colon fails.
    if (at(p) == ':') {
        if (at(p + 1) != ':') throw bad;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) throw bad;
        if (in[p] == ':') {
            if (compress) throw bad;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && p < in.size() && is_hex(in[p]))
            value = value * 16 + static_cast<unsigned>(hex_value(in[p++])), ++length;
        // A dot after the hex digits means they were the first part of an embedded IPv4 address,
        // so p rewinds to reread them in decimal. piece > 6 fails because the four decimal parts
        // need two pieces.
        if (at(p) == '.') {
            if (length == 0) throw bad;
            p -= length;
            if (piece > 6) throw bad;
            int seen = 0;
            while (p < in.size()) {
                std::optional<unsigned> v4;
                if (seen > 0) {
                    if (in[p] == '.' && seen < 4) ++p;
                    else throw bad;
                }
                if (!is_digit(at(p))) throw bad;
                while (is_digit(at(p))) {
                    unsigned n = static_cast<unsigned>(in[p] - '0');
                    if (!v4) v4 = n;
                    else if (*v4 == 0) throw bad;
                    else v4 = *v4 * 10 + n;
                    if (*v4 > 255) throw bad;
                    ++p;
                }
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + *v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) throw bad;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= in.size()) throw bad;
        } else if (p < in.size()) {
            throw bad;
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces written after compress to the end of the array, last first, leaving
        // zeros in the gap. Example: "1::2" stores 1 at index 0, sets compress to 2 and stores 2
        // at index 2; the swap moves 2 to index 7, giving 1:0:0:0:0:0:0:2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        throw bad;
    }

    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> run_at;
    // Starting run_len at 1 means a single zero piece is never compressed, and the strict
    // greater-than keeps the first of equal runs.
    std::size_t run_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > run_len) run_at = i, run_len = j - i;
        i = j;
    }
    std::string out = "[";
    bool skipping = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (skipping && a[i] == 0) continue;
        skipping = false;
        // The run prints as "::" at the start, or otherwise as ":" after the colon the previous
        // piece already wrote, and the zeros after it are skipped. "1::2" prints as "[1::2]" and
        // all zeros print as "[::]".
        if (run_at == i) {
            out += i == 0 ? "::" : ":";
            skipping = true;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ":";
    }
    return out + "]";
}

std::string domain_to_ascii(const std::string& domain) {
    // Pure ASCII with no label starting "xn--" in any case only needs lower-casing. Anything else
    // goes through ICU's UTS #46 processing, which also checks punycode labels.
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    bool punycode = false;
    for (auto label : split_dots(domain))
        if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--") punycode = true;
    if (ascii && !punycode) return ascii_lower(domain);

    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) throw Failure{"invalid international domain name"};
    // If ICU needs more than this buffer, it reports a failure status and the host is refused.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // Closing before the status check keeps the handle from leaking on the throw paths below.
    uidna_close(idna);
    // Lengths and hyphen positions are not checked by browsers.
    constexpr std::uint32_t tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~tolerated) != 0 || n <= 0)
        throw Failure{"invalid international domain name"};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string parse_host(std::string_view input, bool allow_empty) {
    if (input.empty()) {
        if (allow_empty) return {};
        throw Failure{"empty host"};
    }
    // A bracketed host can only be IPv6. The brackets are stripped here and added back by the
    // canonical form.
    if (input.front() == '[') {
        if (input.back() != ']') throw Failure{"invalid IPv6 address"};
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Percent-decoding comes before IDNA, so "ex%41mple.com" becomes "example.com", and the
    // forbidden-character check runs on the converted result.
    std::string ascii = domain_to_ascii(url::percent_decode(input));
    if (ascii.empty()) throw Failure{"empty host"};
    for (char c : ascii)
        if (forbidden_domain_char(static_cast<unsigned char>(c))) throw Failure{"invalid domain character"};
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// ---- paths ---------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
    std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Backslash separates segments just like slash. ".." drops the previous segment and "." is
// dropped; when either comes last, an empty segment is kept so the path ends in "/". Example:
// "/a/b/../c" gives "/a/c", "/a/.." gives "/", and empty text gives "/".
std::string parse_path(std::string_view text) {
    if (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
    std::vector<std::string> segments;
    for (;;) {
        std::size_t end = text.find_first_of("/\\");
        bool last = end == std::string_view::npos;
        std::string_view seg = text.substr(0, end);
        if (double_dot(seg)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segments.emplace_back();
        } else {
            std::string enc;
            encode_into(enc, seg, Set::path);
            segments.push_back(std::move(enc));
        }
        if (last) break;
        text.remove_prefix(end + 1);
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out;
}

Url parse_special(std::string scheme, std::string_view rest) {
    Url u;
    u.scheme = std::move(scheme);
    u.special = true;
    bool file = u.scheme == "file";
    bool has_authority = true;
    if (file) {
        // "file:" takes an authority only after two slashes.
        has_authority = rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\');
        if (has_authority) rest.remove_prefix(2);
    } else {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    }

    if (has_authority) {
        std::size_t end = rest.find_first_of("/\\?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        std::string_view hostport = authority;
        // rfind takes the last "@", so "a@b@host" gives user "a%40b" and host "host".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            if (file) throw Failure{"invalid credentials"};
            std::string_view userinfo = authority.substr(0, at);
            hostport = authority.substr(at + 1);
            if (hostport.empty()) throw Failure{"empty host"};
            std::size_t colon = userinfo.find(':');
            // Earlier "@" signs belong to the user information and are encoded there.
            encode_into(u.username, userinfo.substr(0, colon), Set::userinfo);
            if (colon != std::string_view::npos) encode_into(u.password, userinfo.substr(colon + 1), Set::userinfo);
        }
        // The port starts at the first ":" outside square brackets.
        std::size_t colon = std::string_view::npos;
        bool bracket = false;
        for (std::size_t i = 0; i < hostport.size(); ++i) {
            if (hostport[i] == '[') bracket = true;
            else if (hostport[i] == ']') bracket = false;
            else if (hostport[i] == ':' && !bracket) {
                colon = i;
                break;
            }
        }
        std::string_view host_text = hostport.substr(0, colon);
        if (colon != std::string_view::npos) {
            if (file) throw Failure{"invalid port number"};
            if (host_text.empty()) throw Failure{"empty host"};
            std::string_view port = hostport.substr(colon + 1);
            // An empty port after ":" is ignored.
            if (!port.empty()) {
                std::uint32_t v = 0;
                for (char c : port) {
                    if (!is_digit(c)) throw Failure{"invalid port number"};
                    v = v * 10 + static_cast<std::uint32_t>(c - '0');
                    if (v > 65535) throw Failure{"invalid port number"};
                }
                if (default_port(u.scheme) != v) u.port = static_cast<std::uint16_t>(v);
            }
        }
        u.host = parse_host(host_text, file);
        if (file && u.host == "localhost") u.host.clear();
    }

    std::size_t q = rest.find_first_of("?#");
    u.path = parse_path(rest.substr(0, q));
    rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
    if (!rest.empty() && rest.front() == '?') {
        std::size_t hash = rest.find('#');
        u.query.emplace();
        // rest starts at "?", so the query length is hash - 1: "?a#b" gives "a".
        encode_into(*u.query, rest.substr(1, hash == std::string_view::npos ? hash : hash - 1), Set::special_query);
        rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    }
    if (!rest.empty() && rest.front() == '#') {
        u.fragment.emplace();
        encode_into(*u.fragment, rest.substr(1), Set::fragment);
    }
    return u;
}

}  // namespace

std::string Url::href() const {
    // Non-special URLs are the scheme, ":" and the stored remainder.
    if (!special) return scheme + ":" + path;
    std::string out = scheme + "://";
    // "@" is written when either credential is non-empty, so a password alone gives ":pw@".
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<Url> parse(std::string_view input, std::string* error) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

    try {
        std::size_t i = 0;
        // Input without a scheme is refused, since no base URL can be given.
        if (text.empty() || !is_alpha(text[0])) throw Failure{"relative URL without a base"};
        while (i < text.size() &&
               (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
            ++i;
        if (i == text.size() || text[i] != ':') throw Failure{"relative URL without a base"};
        std::string scheme = ascii_lower(std::string_view(text).substr(0, i));
        std::string_view rest = std::string_view(text).substr(i + 1);
        if (is_special(scheme)) return parse_special(std::move(scheme), rest);
        Url u;
        u.scheme = std::move(scheme);
        // The remainder, any query or fragment included, is kept unencoded as the path.
        u.path = std::string(rest);
        return u;
    } catch (const Failure& f) {
        if (error) *error = f.text;
        return std::nullopt;
    }
}

}  // namespace qelm::whatwg
