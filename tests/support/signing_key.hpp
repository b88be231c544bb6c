#pragma once
// An Ed25519 signing key made for one test: its public key raw or in the form the
// launcher's updater key takes, and raw signatures or minisign signature files over any bytes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qelm::test {

class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // Base64 of the public-key file (comment line and key line).
    std::string public_key_base64() const;
    // The text of a minisign signature file over `data`; prehashed ("ED") unless `legacy`.
    std::string sign(std::string_view data, bool legacy = false,
                     std::string_view trusted_comment = "timestamp:1740819900\tfile:qelm") const;

    // The 32-byte public key, and a plain Ed25519 signature of the message.
    const std::array<std::uint8_t, 32>& raw_public_key() const { return public_; }
    std::array<std::uint8_t, 64> raw_sign(std::string_view message) const;
    // The service's answer for a release manifest: {"payload", "signature"} over `payload`.
    std::string release_envelope(std::string_view payload) const;

private:
    void* key_;  // EVP_PKEY
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, 32> public_{};
};

}  // namespace qelm::test
