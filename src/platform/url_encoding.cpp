/*
 * Converts between raw bytes and percent- or form-encoded text. One private decoder serves both
 * percent_decode and form_decode, which differ only in whether "+" means a space. parse_query
 * splits on "&" and "=", form-decodes each side and repairs invalid UTF-8, and form_encode writes
 * pairs back through one byte-level encoder.
 */
#include "platform/url_encoding.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace qelm::url {
namespace {

std::string decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void form_encode_into(std::string& out, std::string_view s) {
    for (unsigned char c : s) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else out += fmt::format("%{:02X}", c);
    }
}

}  // namespace

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) { return decode(s, false); }
std::string form_decode(std::string_view s) { return decode(s, true); }

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        // Without "=", eq is npos and the whole pair is the key. Repairing after decoding turns
        // any decoded byte sequence that is not valid UTF-8 into U+FFFD.
        std::string key = text::decode_lossy(form_decode(pair.substr(0, eq)));
        std::string value =
            eq == std::string_view::npos ? std::string() : text::decode_lossy(form_decode(pair.substr(eq + 1)));
        // operator[] overwrites, so a later duplicate key replaces the earlier value.
        out[std::move(key)] = std::move(value);
    }
    return out;
}

std::string form_encode(const FormPairs& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        form_encode_into(out, k);
        out += '=';
        form_encode_into(out, v);
    }
    return out;
}

}  // namespace qelm::url
