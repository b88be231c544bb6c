/*
 * Implements the out-of-line parts of AppError: the factories that set the extra fields of api,
 * rate_limited and xbox, the conversions from system, JSON and zip errors, and the two renderings.
 * Kind names come from the same X-macro list as the enumeration, so kind_name indexes a table in
 * enumerator order. display gives the player's sentence, and debug gives a structured form whose
 * name is derived from that wire name.
 */
#include "platform/error.hpp"

#include <array>
#include <cstring>
#include <fmt/format.h>

namespace qelm {
namespace {

#define QELM_KIND_NAME(name) #name,
// Expands to one string per kind, in the order of the Kind enumerators, so a kind's number is its
// index here.
constexpr std::string_view wire_names[] = {QELM_APP_ERROR_KINDS(QELM_KIND_NAME)};
#undef QELM_KIND_NAME

// The diagnostics name: the wire name in upper camel case ("two_factor_required" is
// "TwoFactorRequired").
std::string debug_name(std::string_view wire) {
    std::string out;
    bool upper = true;
    for (char c : wire) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // Shifts the letter by its offset from 'a', so the lowercase letters of the wire names
        // become capitals; "not_found" gives "NotFound".
        out += upper ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

}  // namespace

AppError AppError::api(std::uint16_t status, std::string code, std::string message) {
    AppError e(Kind::api, std::move(message));
    e.status_ = status;
    e.code_ = std::move(code);
    return e;
}

AppError AppError::rate_limited(std::optional<std::uint64_t> retry_after) {
    AppError e(Kind::rate_limited, {});
    e.retry_after_ = retry_after;
    return e;
}

AppError AppError::xbox(std::uint64_t code, std::string message) {
    AppError e(Kind::xbox, std::move(message));
    e.xbox_code_ = code;
    return e;
}

AppError AppError::from_io(std::error_code ec, std::string_view about) {
    // Filed as io with the text "{about}: {reason}", for example "saves/world: No space left on
    // device".
    return io(fmt::format("{}: {}", about, ec.message()));
}
AppError AppError::from_errno(int err, std::string_view about) {
    return io(fmt::format("{}: {}", about, std::strerror(err)));
}
AppError AppError::from_json(std::string_view m) { return internal(fmt::format("malformed data: {}", m)); }
AppError AppError::from_zip(std::string_view m) { return invalid(fmt::format("not a valid package: {}", m)); }

std::string_view AppError::kind_name() const { return wire_names[static_cast<std::size_t>(kind_)]; }

std::string AppError::display() const {
    switch (kind_) {
        case Kind::network: return fmt::format("Can't reach the Qelm servers ({})", text_);
        case Kind::unauthorized: return "Your session has expired - please sign in again";
        case Kind::two_factor_required: return "Enter the code from your authenticator app";
        case Kind::rate_limited: return "Too many attempts - try again in a moment";
        case Kind::keychain: return fmt::format("Keychain: {}", text_);
        case Kind::io: return fmt::format("File error: {}", text_);
        case Kind::integrity: return fmt::format("Integrity check failed: {}", text_);
        case Kind::microsoft: return fmt::format("Microsoft sign-in failed: {}", text_);
        case Kind::reauth_required: return fmt::format("Sign in to {} again", text_);
        case Kind::no_minecraft_account: return "Add a Minecraft account first";
        case Kind::cancelled: return "Cancelled";
        default: return text_;  // api and xbox carry their message; the rest pass their text through
    }
}

std::string AppError::debug() const {
    std::string name = debug_name(kind_name());
    switch (kind_) {
        // Doubled braces print literal braces, and {:?} prints the strings quoted and escaped.
        case Kind::api: return fmt::format("Api {{ status: {}, code: {:?}, message: {:?} }}", status_, code_, text_);
        case Kind::xbox: return fmt::format("Xbox {{ code: {}, message: {:?} }}", xbox_code_, text_);
        case Kind::rate_limited:
            // A retry delay prints as Some(n), and its absence prints as None.
            return retry_after_ ? fmt::format("RateLimited {{ retry_after: Some({}) }}", *retry_after_)
                                : std::string("RateLimited { retry_after: None }");
        case Kind::unauthorized:
        case Kind::two_factor_required:
        case Kind::no_minecraft_account:
        // Kinds made without text show only their name.
        case Kind::cancelled: return name;
        // The other kinds show the name and the quoted text, for example Io("saves: File exists").
        default: return fmt::format("{}({:?})", name, text_);
    }
}

}  // namespace qelm
