#pragma once
// The desktop secret store (the freedesktop Secret Service, through libsecret). Entries are
// named by a service and an account name. Every call has a time limit, so a locked keyring
// waiting on a prompt cannot hold its caller for good; a store that cannot be reached or
// used answers `unavailable`, which callers must never mistake for "nothing stored".
// Calls block the calling thread (never call them on the GTK main thread).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::secrets {

struct Error {
    enum class Kind : std::uint8_t {
        unavailable,  // no store on the bus, locked, timed out, or the bus itself is missing
        platform,  // the store answered with a failure of its own
        not_utf8,  // the stored value is not UTF-8 text
        ambiguous,  // more than one stored item matches the entry
    };
    Kind kind = Kind::platform;
    std::string message;  // the platform's description (for `ambiguous`: the matching items)
    std::size_t count = 0;  // `ambiguous`: how many items match
};

template <class T>
using Outcome = std::expected<T, Error>;

// The stored text, or nothing when no item matches (a match the store keeps locked is
// `unavailable`).
Outcome<std::optional<std::string>> get(std::string_view service, std::string_view account);
// Stores the text, replacing an earlier value of the same entry.
Outcome<void> set(std::string_view service, std::string_view account, std::string_view value);
// Removes the entry; false when there was none (a locked one is `unavailable`).
Outcome<bool> remove(std::string_view service, std::string_view account);
// The account names of every item stored under the service.
Outcome<std::vector<std::string>> accounts(std::string_view service);

// The time limit of each call (the default suits a person answering an unlock prompt).
std::chrono::milliseconds time_limit();
void set_time_limit(std::chrono::milliseconds limit);

}  // namespace qelm::secrets
