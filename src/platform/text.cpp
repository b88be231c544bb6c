/*
 * Decodes UTF-8 with one hand-written decoder, next, and every scanning function here steps with
 * it. Validation, counting, trimming, splitting and lossy repair therefore agree on where a
 * sequence ends and what counts as one invalid piece. An invalid piece advances by its maximal
 * well-formed prefix, which is never zero bytes, so every loop ends. Unicode properties and
 * lower-casing come from ICU, while the ASCII helpers and the decimal parser work on bytes alone.
 */
#include "platform/text.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

namespace qelm::text {
namespace {

// Length of the maximal well-formed prefix of a UTF-8 sequence starting at `i`
// (Unicode's "maximal subpart" rule), and whether it is a complete scalar value.
struct Step {
    std::size_t len;
    bool valid;
    char32_t cp;
};

// Requires i < s.size(). The lead byte fixes how many continuation bytes follow and the range
// allowed for the first of them: E0 needs A0..BF to exclude overlong forms, ED needs 80..9F to
// exclude surrogates, and F0 needs 90..BF while F4 needs 80..8F to stay within U+10FFFF. Example:
// "\xE2\x82\xAC" gives len 3 and cp U+20AC, while "\xE2\x82A" stops at k 2 with len 2 and invalid,
// so the "A" is read next on its own.
Step next(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {1, true, c};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else return {1, false, 0};
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // A sequence cut short by the end of the text counts the bytes present as one invalid
        // piece.
        if (i + k >= s.size()) return {k, false, 0};
        unsigned char t = b(i + k);
        if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return {k, false, 0};
        cp = (cp << 6) | (t & 0x3F);
    }
    return {need + 1, true, cp};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    // Plain ASCII, the common case, in one pass without branches; else scalar by scalar.
    std::uint64_t any = 0;
    std::size_t i = 0;
    // memcpy loads eight bytes with no alignment requirement. OR-ing every word and every tail
    // byte leaves a high bit set in some byte exactly when the text holds a non-ASCII byte.
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
        std::memcpy(&w, s.data() + i, 8);
        any |= w;
    }
    for (std::size_t k = i; k < s.size(); ++k) any |= static_cast<unsigned char>(s[k]);
    if (!(any & 0x8080808080808080ull)) return true;
    i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Step st = next(s, i);
        if (!st.valid) return false;
        i += st.len;
    }
    return true;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    // Each invalid piece advances at least one byte and counts once, matching the single U+FFFD
    // that decode_lossy writes for it. Empty text gives 0.
    for (std::size_t i = 0; i < s.size(); ++n) i += next(s, i).len;
    return n;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Step st = next(bytes, i);
        if (st.valid) out.append(bytes.substr(i, st.len));
        else out.append("\xEF\xBF\xBD");
        i += st.len;
    }
    return out;
}

Scalar scalar_at(std::string_view s, std::size_t i) {
    Step st = next(s, i);
    return {st.cp, st.len, st.valid};
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string_view take_scalars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // Stops early when the text runs out, so an n beyond the count returns the whole text, and n
    // of 0 gives an empty prefix.
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += next(s, i).len;
    return s.substr(0, i);
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        Step st = next(s, start);
        // An invalid piece stops the trim and stays in the result.
        if (!st.valid || !u_isUWhiteSpace(static_cast<UChar32>(st.cp))) break;
        start += st.len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last sequence.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        Step st = next(s, k);
        if (k + st.len != end || !st.valid || !u_isUWhiteSpace(static_cast<UChar32>(st.cp))) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(separator);
        // Each pass yields one piece, including empty ones between adjacent separators: "a,,b"
        // gives "a", "", "b", and empty text gives one empty piece.
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        Step st = next(s, i);
        // Invalid pieces count as non-blank, so they stay inside a word.
        bool blank = st.valid && u_isUWhiteSpace(static_cast<UChar32>(st.cp));
        if (blank && start != std::string_view::npos) {
            out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = i;
        }
        i += st.len;
    }
    // A word that runs to the end has no closing blank, so it is added here.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::string to_lower(std::string_view s) {
    std::string repaired;  // only for a text that is not valid UTF-8
    // Repairing first means ICU only sees valid UTF-8. s then views repaired, which lives until
    // the function returns.
    if (!is_valid_utf8(s)) s = repaired = decode_lossy(s);
    // ICU takes int32_t lengths, so longer text falls back to ASCII lower-casing.
    if (s.size() > INT32_MAX) return ascii_lower(s);
    // UTF-8 to UTF-8 at once: a long text is held once more, never again as UTF-16.
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), &ucasemap_close);
    if (U_FAILURE(err)) return ascii_lower(s);
    std::string out(s.size(), '\0');  // most often the length stays
    for (;;) {
        err = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                               static_cast<int32_t>(s.size()), &err);
        // On overflow ICU returns the length it needs, so the buffer grows to that length and the
        // call repeats. Requiring a larger n keeps the loop from repeating without growth.
        if (err == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(n) > out.size()) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        // Any other ICU failure falls back to ASCII lower-casing instead of failing.
        if (U_FAILURE(err)) return ascii_lower(s);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // A lone "+" becomes empty and is refused by the next check.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Rejects the digit before n * 10 + d could pass UINT64_MAX. Example: n
        // 1844674407370955161 with d 5 passes and gives 18446744073709551615, while d 6 returns
        // nothing.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace qelm::text
