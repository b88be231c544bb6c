#pragma once
// Minisign public keys and signatures (Ed25519, plain or over a BLAKE2b-512 prehash),
// the form in which launcher releases are signed.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qelm::updater {

template <class T>
using Checked = std::expected<T, std::string>;

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// The Base64 text of a minisign public-key file (its comment line and key line), or of
// the key line's bytes alone.
Checked<MinisignKey> parse_public_key(std::string_view base64_text);
// The text of a minisign signature file.
Checked<MinisignSignature> parse_signature(std::string_view file_text);
// Checks the file's bytes and the trusted comment against the key.
Checked<void> verify_file(const MinisignKey& key, const MinisignSignature& sig, const std::filesystem::path& file);

}  // namespace qelm::updater
