#pragma once
// The launcher's entries in the desktop secret store. Every value is stored split: the
// entry under the name holds the marker "chunks:{n}" and the value lives in the part
// entries "{name}#0", "{name}#1", ..., each at most 1000 characters. Readers also accept
// an entry that holds the value itself.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/secrets.hpp"

namespace qelm::api {

Status write_secret(std::string_view name, std::string_view value);
// The stored value, or nothing when the entry does not exist.
Result<std::optional<std::string>> read_secret(std::string_view name);
// Removes the entry and its parts; a missing entry is no error.
Status delete_secret(std::string_view name);

// The entry (service, account) of a name: the service is the application identifier.
struct SecretEntry {
    std::string service;
    std::string account;
};
SecretEntry secret_entry(std::string_view name);

AppError map_keyring_error(const secrets::Error& error);

// The part count of a marker text, if it is one.
std::optional<std::uint64_t> parse_chunk_marker(std::string_view text);

}  // namespace qelm::api
