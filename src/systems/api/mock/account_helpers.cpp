/*
 * Shared helpers for the mock routes: JSON member copying and arrays, token issue, password and
 * image checks, the name character rule, and the avatar, export and cosmetic record builders used
 * by the account and content handlers.
 */
#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

// 2 MiB, i.e. 2 × 1024 × 1024 bytes; larger uploads answer 413.
constexpr std::size_t max_avatar_bytes = 2'097'152;

}  // namespace

json::Value member_or_null(const json::Value& obj, std::string_view member) {
    const json::Value* v = json::find(obj, member);
    return v ? *v : json::Value(nullptr);
}

// Each pair is (output key, source member). A missing source gives null, so every output key is
// always present.
void copy_members(json::Value& out, const json::Value& from, MemberCopies keys) {
    for (auto [key, source] : keys) out[std::string(key)] = member_or_null(from, source);
}

json::Value array_of(const std::vector<json::Value>& records) {
    json::Value out = json::Value::array();
    for (const auto& r : records) out.push_back(r);
    return out;
}

json::Value issue_session(MockState& state) {
    // The pre-increment means the first issued session is numbered 1, and the tokens and session
    // id of one call share that number. E.g. counter 4 yields tokens ending "-5" and a session id
    // ending 000000000005, zero-padded to 12 digits.
    const std::uint64_t n = ++state.counter;
    json::Value s = json::Value::object();
    s["access_token"] = fmt::format("labe-xoxfwj-{}", n);
    s["csrf_token"] = nullptr;
    s["expires_in"] = 3600;
    s["refresh_token"] = fmt::format("niqz-xdaaxig-{}", n);
    s["session_id"] = fmt::format("17913671-2173-9968-3651-{:012}", n);
    return s;
}

std::expected<void, MockError> check_password(const std::string& stored, const RouteRequest& req) {
    const std::string supplied = req.text("password");
    // "badpw" is the one password no account accepts, even one that never signed in.
    const bool accepted = !supplied.empty() && supplied != "badpw" && (stored.empty() || supplied == stored);
    if (!accepted) return std::unexpected(error(401, "invalid_credentials"));
    return {};
}

// Recognises an image only by its leading signature bytes. The WebP test needs at least 13 bytes,
// so bytes 8 to 11 exist before substr reads them.
std::optional<std::string_view> sniff_image(std::string_view b) {
    if (b.size() >= 8 && b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (b.size() >= 3 && b.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (b.size() >= 13 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return "image/gif";
    return std::nullopt;
}

bool has_at_sign(std::string_view text) { return text.find('@') != std::string_view::npos; }

// Accepts only ASCII letters, digits and underscore, so any non-ASCII byte fails; an empty string
// passes.
bool is_name_chars(std::string_view text) {
    for (unsigned char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::size_t char_count(std::string_view text) { return text::scalar_count(text); }

// The avatar must be a non-empty raw byte body. Both avatar URLs become the same data URL carrying
// the whole image in base64, so the small one is not resized.
MockOutcome put_me_avatar(MockState& state, const RouteRequest& req) {
    const std::string* bytes = req.body.as_bytes();
    if (!bytes || bytes->empty()) return std::unexpected(error(400, "avatar_missing"));
    if (bytes->size() > max_avatar_bytes) return std::unexpected(error(413, "payload_too_large"));
    auto type = sniff_image(*bytes);
    if (!type) return std::unexpected(error(422, "avatar_unsupported_format", "use a PNG, JPEG, WebP or GIF image"));
    std::string url = fmt::format("data:{};base64,{}", *type, crypto::base64_encode(std::string_view(*bytes)));
    state.me["avatar_url"] = url;
    state.me["avatar_url_small"] = std::move(url);
    return MockReply::Json(200, state.me);
}

MockOutcome delete_me_avatar(MockState& state, const RouteRequest&) {
    state.me["avatar_url"] = nullptr;
    state.me["avatar_url_small"] = nullptr;
    return MockReply::Json(200, state.me);
}

// Keeps only the display name, since and user id of each friend.
json::Value export_friends(const std::vector<json::Value>& friends) {
    json::Value out = json::Value::array();
    for (const auto& f : friends) {
        json::Value e = json::Value::object();
        copy_members(e, f, {{"display_name", "display_name"}, {"since", "since"}, {"user_id", "user_id"}});
        out.push_back(std::move(e));
    }
    return out;
}

json::Value owned_ids(const MockState& state) {
    json::Value out = json::Value::array();
    for (const auto& id : state.owned) out.push_back(id);
    return out;
}

json::Value equipped_object(const MockState& state) {
    json::Value out = json::Value::object();
    for (const auto& [slot, id] : state.equipped) out[slot] = id;
    return out;
}

}  // namespace qelm::api::mock
