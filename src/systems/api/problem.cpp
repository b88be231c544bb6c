/*
 * Turns a failed service reply into an AppError. Problem::read parses the body leniently, keeping
 * the known members and collecting all others as extras. map_problem falls back on the "error" and
 * "message" extras for the code and detail, and handles two-factor, expired sign-in and rate
 * limits first. Otherwise it builds a message with problem_message, which prefers a known code's
 * fixed text, then the detail, then the title, then a status default.
 */
#include "systems/api/problem.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <utility>

#include "platform/text.hpp"

namespace qelm::api {
namespace {

// Sorted by code, for a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> code_messages{{
    {"account_pending_deletion", "This account is scheduled for deletion"},
    {"age_requirement_not_met", "You do not meet the minimum age to create an account in your country"},
    {"already_friends", "You're already friends"},
    {"cannot_block_self", "You cannot block yourself"},
    {"cannot_friend_self", "You cannot add yourself"},
    {"cosmetic_not_owned", "You don't own that cosmetic"},
    {"current_password_required", "Enter your current password"},
    {"database_busy", "The service is busy - please try again shortly"},
    {"display_name_taken", "That display name is taken"},
    {"email_not_verified", "Please verify your email address first"},
    {"email_taken", "That email address is already in use"},
    {"if_match_required", "The sync request had no base revision"},
    {"internal", "The Qelm servers had a problem - try again shortly"},
    {"invalid_birth_year", "Enter your year of birth"},
    {"invalid_code", "That code is not valid"},
    {"invalid_country", "Choose your country"},
    {"invalid_credentials", "Wrong email or password"},
    {"invalid_display_name", "Display names are 3-16 letters, digits or underscores"},
    {"invalid_email", "Enter a valid email address"},
    {"invalid_minecraft_name", "That is not a valid Minecraft name"},
    {"invalid_or_expired_nonce", "The link request expired - please try again"},
    {"invalid_or_expired_token", "This code is invalid or has expired - request a new one"},
    {"invalid_refresh_token", "Your session has expired - please sign in again"},
    {"invalid_sync_key", "Invalid sync key"},
    {"invalid_token", "Your session has expired - please sign in again"},
    {"invalid_two_factor", "That code is not valid - try again or use a recovery code"},
    {"minecraft_already_linked", "That Minecraft account is linked to another Qelm account"},
    {"minor_no_personalised_ads", "Personalised ads are not available for accounts under 16"},
    {"missing_token", "Your session has expired - please sign in again"},
    {"mojang_bad_response", "Mojang's servers are not answering - try again later"},
    {"mojang_unavailable", "Mojang's servers are not answering - try again later"},
    {"mojang_verification_failed", "Mojang could not confirm that you own this Minecraft account"},
    {"no_pending_two_factor", "Start the two-factor setup again"},
    {"not_found", "Not found"},
    {"password_blank", "The password cannot be only spaces"},
    {"password_breached", "This password appears in known data breaches - please choose another one"},
    {"password_too_long", "That password is too long"},
    {"password_too_short", "Use at least 10 characters for your password"},
    {"payload_too_large", "That is too large to upload"},
    {"payments_coming_soon", "Payments are coming soon."},
    {"rate_limited", "Too many attempts - try again in a moment"},
    {"rate_limiter_unavailable", "The service is busy - please try again shortly"},
    {"revision_conflict", "Changed on another device"},
    {"terms_not_accepted", "You need to accept the terms of service"},
    {"too_many_friends", "Your friends list is full"},
    {"too_many_linked_accounts", "You have linked the maximum number of Minecraft accounts"},
    {"too_many_pending_requests", "You have too many pending friend requests"},
    {"too_many_sync_keys", "Too many synced items"},
    {"two_factor_already_enabled", "Two-factor authentication is already on"},
    {"two_factor_not_enabled", "Two-factor authentication is not on"},
    {"user_blocked", "You blocked this user - unblock them first"},
    {"wrong_slot", "That cosmetic does not go in that slot"},
}};
// The binary search below needs the codes in strictly ascending order.
static_assert(std::ranges::adjacent_find(code_messages, std::ranges::greater_equal{},
                                         &std::pair<std::string_view, std::string_view>::first) == code_messages.end());

// lower_bound finds the first code not less than the one asked for. An unknown code such as
// "teapot" lands on a different entry or on end, and the equality check then returns nullopt.
std::optional<std::string_view> code_message(std::string_view code) {
    auto it = std::lower_bound(code_messages.begin(), code_messages.end(), code,
                               [](const auto& entry, std::string_view c) { return entry.first < c; });
    if (it == code_messages.end() || it->first != code) return std::nullopt;
    return it->second;
}

// Strips the six ASCII whitespace characters from both ends only; inner whitespace stays.
std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// The pointer refers into obj, so it stays valid only while obj lives unchanged; it is null for a
// missing or non-string member.
const std::string* text_member(const json::Value& obj, std::string_view key) {
    const json::Value* v = json::find(obj, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// Any body that is not a JSON object, such as empty text, HTML or a JSON list, gives a default
// Problem rather than an error.
Problem Problem::read(std::string_view body) {
    std::size_t i = 0;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    // The first non-whitespace character must be "{" before a full parse is tried.
    if (i == body.size() || body[i] != '{') return {};
    auto v = json::parse_value(body);
    if (!v || !v->is_object()) return {};
    Problem p;
    std::uint16_t status = 0;
    bool has_status = false;
    // When fields fails, the whole document is treated as unreadable and an empty Problem is
    // returned, extras included.
    if (!json::fields(*v, {"Problem"},
                      {json::def("type", p.type), json::def("title", p.title), json::def("status", status),
                       json::opt("detail", p.detail), json::def("code", p.code)}))
        return {};
    // Put in as they come, never looked up one by one: a long answer stays linear. A name
    // given twice is found with its last value, as every look-up finds it.
    auto& extras = p.extras.get_ref<json::Value::object_t&>();
    for (const auto& [key, value] : v->items()) {
        // The five known names stay out of extras, and status is recorded only when present, so a
        // body without it leaves p.status at its default.
        if (key == "status") has_status = true;
        else if (key != "type" && key != "title" && key != "detail" && key != "code") extras.emplace_back(key, value);
    }
    if (has_status) p.status = status;
    return p;
}

// Unlisted statuses, 2xx and 3xx included, fall to "Internal server error".
std::string_view problem_title(std::uint16_t status) {
    switch (status) {
        case 400: return "Bad request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not found";
        case 409: return "Conflict";
        case 413: return "Payload too large";
        case 422: return "Unprocessable";
        case 428: return "Precondition required";
        case 429: return "Too many requests";
        case 503: return "Service unavailable";
        default: return "Internal server error";
    }
}

std::string problem_message(std::string_view code, const std::optional<std::string>& detail, std::string_view title,
                            std::uint16_t status) {
    // The order is: fixed text for a known code, then a non-empty detail, then the title when
    // there is no code, then a status default.
    if (auto m = code_message(code)) return std::string(*m);
    if (detail && !detail->empty()) return *detail;
    // The title is used only when there is no code, so an unknown code with a title falls through
    // to the status text.
    if (!title.empty() && code.empty()) return std::string(title);
    // Statuses outside 100-999 are treated as 500.
    const bool in_range = status >= 100 && status <= 999;
    if (in_range) {
        switch (status) {
            case 401: return "Wrong email or password";
            case 403: return "You don't have permission to do that";
            case 404: return "Not found";
            case 409: return "That already exists";
            default: break;
        }
    }
    const std::uint16_t effective = in_range ? status : 500;
    // For example, 503 with an unknown code and no detail gives this text, while 418 gives
    // "Request failed (418)".
    if (effective >= 500 && effective <= 599) return "The Qelm servers had a problem - try again shortly";
    return fmt::format("Request failed ({})", effective);
}

AppError map_problem(std::uint16_t status, const Headers& headers, std::string_view body, bool bearer) {
    std::optional<std::uint64_t> retry_after;
    // An unparsable Retry-After value leaves retry_after empty instead of failing.
    if (auto h = find_header(headers, "retry-after")) retry_after = text::parse_u64(trim_ascii(*h));

    // effective drives the classification below; problem_message gets the raw status but treats
    // out-of-range values the same way.
    const std::uint16_t effective = status >= 100 && status <= 999 ? status : 500;
    Problem p = Problem::read(body);

    std::string code = p.code;
    // Bodies that carry "error" and "message" instead of code and detail still map to a code and a
    // detail.
    if (code.empty())
        if (const std::string* e = text_member(p.extras, "error")) code = *e;
    std::optional<std::string> detail = p.detail;
    if (!detail)
        if (const std::string* m = text_member(p.extras, "message")) detail = *m;

    // This check comes before the status checks, so two_factor_required wins over both 401 and
    // 429.
    if (code == "two_factor_required") return AppError::two_factor_required();
    // A 401 becomes unauthorized only when a bearer was sent and the code is empty or a token
    // code. A failed sign-in with invalid_credentials keeps its own code and message.
    if (bearer && effective == 401 && (code.empty() || code == "invalid_token" || code == "missing_token"))
        return AppError::unauthorized();
    // A rate limit ignores the body; retry_after is passed on as parsed, and it may be empty.
    if (effective == 429) return AppError::rate_limited(retry_after);

    std::string message = problem_message(code, detail, p.title, status);
    if (code == "revision_conflict") {
        // current_rev is appended only when it is an integer that fits a signed 64-bit value, as
        // in "Changed on another device (current revision 4)"; any other value adds nothing.
        if (const json::Value* rev = json::find(p.extras, "current_rev")) {
            if (rev->is_number_integer() && !rev->is_number_unsigned())
                message += fmt::format(" (current revision {})", rev->get<std::int64_t>());
            else if (rev->is_number_unsigned() &&
                     rev->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                message += fmt::format(" (current revision {})", rev->get<std::uint64_t>());
        }
    }
    // The error carries the effective status, so an out-of-range status is reported as 500.
    return AppError::api(effective, std::move(code), std::move(message));
}

}  // namespace qelm::api
