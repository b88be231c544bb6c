// The writers: compact, pretty and sorted text, as every file, answer and message is written.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

#include "platform/json.hpp"
#include "platform/json_detail.hpp"
#include "platform/text.hpp"

namespace qelm::json {
namespace {

using detail::members;
using detail::needs_escape;

// `room` is what the text is made with: a long one grown by doubling would hold it twice over.
std::string dump(const Value& v, int indent, std::size_t room = 0) {
    try {
        std::string out;
        out.reserve(room);
        nlohmann::detail::serializer<Value> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                              Value::error_handler_t::replace);
        s.dump(v, indent >= 0, false, static_cast<unsigned>(std::max(indent, 0)));
        return out;
    } catch (const std::exception& e) {  // not expected with the replacing handler
        return "null";
    }
}

}  // namespace

std::string write(const Value& v) { return dump(v, -1); }

void append_quoted(std::string& out, std::string_view s) {
    if (!text::is_valid_utf8(s)) {
        out += write(Value(text::decode_lossy(s)));
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes copied as they are
    for (std::size_t i = 0; i < s.size();) {
        if (std::uint64_t w; i + 8 <= s.size()) {
            std::memcpy(&w, s.data() + i, 8);
            if (!needs_escape(w)) {
                i += 8;
                continue;
            }
        }
        auto c = static_cast<unsigned char>(s[i++]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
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

std::string write_pretty(const Value& v) { return dump(v, 2, footprint(v).text); }
std::string write_sorted(const Value& v) { return dump(sorted(v), -1); }

Value sorted(Value v) {
    if (v.is_array()) {
        for (auto& e : v) e = sorted(std::move(e));
        return v;
    }
    if (!v.is_object()) return v;
    std::map<std::string_view, Value*> by_key;  // later duplicates overwrite
    for (auto& [k, e] : members(v)) by_key[k] = &e;
    Value out = Value::object();
    members(out).reserve(by_key.size());
    for (const auto& [k, e] : by_key) members(out).emplace_back(std::string(k), sorted(std::move(*e)));
    return out;
}

}  // namespace qelm::json
