/*
 * Serves the mock settings sync, where each key in MockState::sync holds a byte blob and a
 * revision counter. Reads either list the keys or return one blob with its revision in headers. A
 * write must name the revision it starts from, through If-Match or qelm-base-revision. It succeeds
 * only when that equals the current revision, which it then raises by one.
 */
#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/url_encoding.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

// Uploads above 1'048'576 bytes are refused with 413.
constexpr std::size_t max_blob_bytes = 1'048'576;

// An optional sign and decimal digits, within 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    auto magnitude = text::parse_u64(s);
    // The second test rejects a second sign after the first, as in "-+5".
    if (!magnitude || s.starts_with('+')) return std::nullopt;
    if (negative) {
        // The negative side reaches one step further than the positive: "-9223372036854775808" is
        // accepted and "-9223372036854775809" is not.
        if (*magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // Negating in unsigned arithmetic before the cast keeps the smallest value from
        // overflowing the signed type.
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    if (*magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

}  // namespace

// Only the part before the first "&" is used, so "theme&x" and "theme" name the same entry.
std::string sync_key(std::string_view segment) { return url::form_decode(segment.substr(0, segment.find('&'))); }

// Header names compare case-insensitively. A weak "W/" marker and surrounding quotes are stripped,
// so W/"7" yields 7.
std::optional<std::int64_t> base_revision(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        std::string lower = text::ascii_lower(name);
        if (lower != "if-match" && lower != "qelm-base-revision") continue;
        std::string_view v = text::trim(value);
        if (v.starts_with("W/")) v.remove_prefix(2);
        while (v.starts_with('"')) v.remove_prefix(1);
        while (v.ends_with('"')) v.remove_suffix(1);
        // A matching header with an unparsable value still ends the search and gives no revision.
        return parse_i64(v);  // only the first such header counts
    }
    return std::nullopt;
}

Headers revision_headers(std::int64_t revision) {
    // The revision appears twice, quoted as an ETag and bare: 3 gives etag "3" with quotes and
    // qelm-revision 3 without.
    return {{"etag", fmt::format("\"{}\"", revision)}, {"qelm-revision", fmt::format("{}", revision)}};
}

json::Value sync_list(const std::map<std::string, SyncEntry>& sync, std::uint64_t now) {
    json::Value list = json::Value::array();
    for (const auto& [key, entry] : sync) {
        json::Value e = json::Value::object();
        e["key"] = key;
        e["rev"] = entry.revision;
        e["size"] = entry.data.size();
        // Every entry reports the time of the listing as its update time.
        e["updated_at"] = fsutil::format_rfc3339(now);  // no write time is kept
        list.push_back(std::move(e));
    }
    return list;
}

json::Value sync_export(const std::map<std::string, SyncEntry>& sync) {
    json::Value list = json::Value::array();
    for (const auto& [key, entry] : sync) {
        json::Value e = json::Value::object();
        e["key"] = key;
        e["revision"] = entry.revision;
        list.push_back(std::move(e));
    }
    return list;
}

MockOutcome get_sync_list(MockState& state, const RouteRequest&) {
    return MockReply::Json(200, sync_list(state.sync, state.now()));
}

MockOutcome get_sync_entry(MockState& state, const RouteRequest& req) {
    auto found = state.sync.find(sync_key(req.params.at(0)));
    if (found == state.sync.end()) return std::unexpected(error(404, "not_found"));
    return MockReply::Bytes(found->second.data, revision_headers(found->second.revision));
}

MockOutcome put_sync_entry(MockState& state, const RouteRequest& req) {
    std::string key = sync_key(req.params.at(0));
    const std::string* body = req.body.as_bytes();
    // A body that is not raw bytes is rejected before any size or revision check.
    if (!body) return std::unexpected(error(400, "invalid_body"));
    if (body->size() > max_blob_bytes) return std::unexpected(error(413, "payload_too_large"));
    auto base = base_revision(req.headers);
    if (!base) return std::unexpected(error(428, "if_match_required"));
    auto found = state.sync.find(key);
    // A key never written counts as revision 0, so its first write must send 0 and stores revision
    // 1.
    const std::int64_t current = found == state.sync.end() ? 0 : found->second.revision;
    if (*base != current) {
        MockError conflict = error(409, "revision_conflict");
        // The conflict carries current_rev, which map_problem appends to the user's message.
        conflict.extra = json::Value::object();
        conflict.extra["current_rev"] = current;
        return std::unexpected(std::move(conflict));
    }
    state.sync.insert_or_assign(std::move(key), SyncEntry{current + 1, *body});
    json::Value answer = json::Value::object();
    answer["rev"] = current + 1;
    return MockReply::JsonWithHeaders(200, revision_headers(current + 1), std::move(answer));
}

}  // namespace qelm::api::mock
