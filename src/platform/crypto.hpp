#pragma once
// Digests, Ed25519 verification, random bytes, Base64 and UUIDs (OpenSSL underneath).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::crypto {

enum class Digest { sha1, sha256, blake2b512 };

// Incremental digest; `hex` finishes it.
class Hasher {
public:
    explicit Hasher(Digest d);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data);
    std::vector<std::uint8_t> finish();
    std::string hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::vector<std::uint8_t> sha256(std::string_view data);
std::string to_hex(std::span<const std::uint8_t> bytes);

// True only for a valid Ed25519 signature by the 32-byte public key over the message.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// Whether two texts are equal, in a time that does not depend on where they differ (only
// on their lengths, which are not taken for secret).
bool equal_constant_time(std::string_view a, std::string_view b);

// Bytes from the system's cryptographic random source.
std::vector<std::uint8_t> random_bytes(std::size_t n);

// Standard alphabet with padding. Decoding is strict: only the canonical encoding of
// some byte string is accepted (no white space, no missing padding, no stray bits).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// URL-safe alphabet without padding (PKCE and similar tokens).
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// A random version-4 UUID in lowercase hyphenated form.
std::string uuid_v4();

}  // namespace qelm::crypto
