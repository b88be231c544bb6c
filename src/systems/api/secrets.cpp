/*
 * Stores named values in the platform secret store, with the application identifier as the
 * service. Each value is split into numbered part entries behind a marker entry. write_secret
 * clears whatever the name held, writes every part, then writes the marker. read_secret follows a
 * marker back through its parts and joins them, or returns a plain value unchanged. delete_secret
 * removes the parts that one account listing shows below the marker's count, then the marker.
 * Every store failure goes through map_keyring_error.
 */
#include "systems/api/secrets.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "core/build_config.hpp"
#include "platform/text.hpp"

namespace qelm::api {
namespace {

constexpr std::size_t part_chars = 1000;
constexpr std::string_view marker_prefix = "chunks:";

std::string part_name(std::string_view name, std::uint64_t i) { return fmt::format("{}#{}", name, i); }

// Splits at character boundaries into parts of at most `part_chars` characters; the last
// part (possibly the only one, possibly empty) is always kept.
std::vector<std::string_view> split_parts(std::string_view value) {
    std::vector<std::string_view> parts;
    std::size_t start = 0, chars = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // UTF-8 continuation bytes have the top bits 10. Only lead bytes and ASCII count as
        // characters, so a multi-byte character never straddles two parts.
        bool begins_char = (static_cast<unsigned char>(value[i]) & 0xC0) != 0x80;
        if (!begins_char) continue;
        // The check comes before counting the new character, so the cut falls at the start of
        // character 1001. For example, 1000 characters give one part, 1001 give parts of 1000 and
        // 1, and an empty value gives one empty part.
        if (chars == part_chars) {
            parts.push_back(value.substr(start, i - start));
            start = i;
            chars = 0;
        }
        ++chars;
    }
    parts.push_back(value.substr(start));
    return parts;
}

Result<std::optional<std::string>> get(std::string_view account) {
    auto e = secret_entry(account);
    auto r = secrets::get(e.service, e.account);
    if (!r) return fail(map_keyring_error(r.error()));
    return std::move(*r);
}

Status put(std::string_view account, std::string_view value) {
    auto e = secret_entry(account);
    auto r = secrets::set(e.service, e.account, value);
    if (!r) return fail(map_keyring_error(r.error()));
    return {};
}

Status remove(std::string_view account) {
    auto e = secret_entry(account);
    auto r = secrets::remove(e.service, e.account);
    if (!r) return fail(map_keyring_error(r.error()));
    return {};
}

// The indices below `count` of the parts of `name` that exist. Looking them up in one
// listing keeps an absurd count from turning into billions of calls.
Result<std::vector<std::uint64_t>> existing_parts(std::string_view name, std::uint64_t count) {
    // One listing of every account of the service, whatever the count says.
    auto names = secrets::accounts(build::app_id);
    if (!names) return fail(map_keyring_error(names.error()));
    std::vector<std::uint64_t> found;
    const std::string prefix = std::string(name) + "#";
    for (const std::string& account : *names) {
        if (!account.starts_with(prefix)) continue;
        std::string_view digits = std::string_view(account).substr(prefix.size());
        // Only the names this launcher writes: plain decimal without a sign or leading zeros.
        if (digits.empty() || digits.front() == '+' || (digits.size() > 1 && digits.front() == '0')) continue;
        auto i = text::parse_u64(digits);
        // Parts at or above the marker's count are ignored.
        if (i && *i < count) found.push_back(*i);
    }
    std::sort(found.begin(), found.end());
    // Sorted and deduplicated, so each part is removed at most once, in ascending order.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace

SecretEntry secret_entry(std::string_view name) { return {build::app_id, std::string(name)}; }

std::optional<std::uint64_t> parse_chunk_marker(std::string_view text) {
    // "chunks:" is seven characters, so a bare prefix with no digits after it is rejected before
    // parsing.
    if (text.size() < 8 || !text.starts_with(marker_prefix)) return std::nullopt;
    return text::parse_u64(text.substr(marker_prefix.size()));
}

AppError map_keyring_error(const secrets::Error& error) {
    switch (error.kind) {
        case secrets::Error::Kind::unavailable:
            return AppError::keychain(fmt::format("Couldn't access platform secure storage: {}", error.message));
        case secrets::Error::Kind::not_utf8: return AppError::keychain("Data is not UTF-8 encoded");
        case secrets::Error::Kind::ambiguous:
            return AppError::keychain(fmt::format("Entry is matched by {} credentials: {}", error.count, error.message));
        // The platform kind, like any kind not handled above, gets the generic message after the
        // switch.
        case secrets::Error::Kind::platform: break;
    }
    return AppError::keychain(fmt::format("Platform secure storage failure: {}", error.message));
}

Status write_secret(std::string_view name, std::string_view value) {
    // Clearing first removes the parts of an earlier, longer value, which the new parts would not
    // overwrite.
    TRY(delete_secret(name));
    auto parts = split_parts(value);
    for (std::size_t i = 0; i < parts.size(); ++i) TRY(put(part_name(name, i), parts[i]));
    // The marker is written only after every part succeeded. For example, 2500 characters leave
    // "#0", "#1" and "#2" behind the marker "chunks:3".
    return put(name, fmt::format("{}{}", marker_prefix, parts.size()));
}

Result<std::optional<std::string>> read_secret(std::string_view name) {
    auto text = TRY(get(name));
    // A missing entry is an empty result, not an error.
    if (!text) return std::optional<std::string>{};
    auto count = parse_chunk_marker(*text);
    // Text that is no marker is a value stored whole, returned as it is.
    if (!count) return text;
    std::string joined;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto part = TRY(get(part_name(name, i)));
        // A missing part fails the read instead of returning a shortened value.
        if (!part) return fail(AppError::keychain(fmt::format("stored secret `{}` is incomplete", name)));
        joined += *part;
    }
    return std::optional<std::string>(std::move(joined));
}

Status delete_secret(std::string_view name) {
    auto text = TRY(get(name));
    if (!text) return {};
    // A plain value, or a marker with count zero, has no parts to look for.
    if (auto count = parse_chunk_marker(*text); count && *count > 0) {
        auto parts = TRY(existing_parts(name, *count));
        for (std::uint64_t i : parts) TRY(remove(part_name(name, i)));
    }
    // The entry under the name goes last, after its parts.
    return remove(name);
}

}  // namespace qelm::api
