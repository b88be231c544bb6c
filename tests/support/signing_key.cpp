/*
 * Holds an Ed25519 key made fresh through OpenSSL for each instance, with its raw public key and a
 * random 8-byte key id. From these it builds what the tests check against: plain signatures, a
 * JSON release envelope, a minisign-style public-key file and minisign signature files. raw_sign
 * is the one signing step; the other methods only format its output.
 */
#include "support/signing_key.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace qelm::test {
namespace {

// key_ is stored as void* so the header needs no OpenSSL types; this casts it back.
EVP_PKEY* pkey(void* k) { return static_cast<EVP_PKEY*>(k); }

// Joins a text prefix and the raw bytes of one or two spans; e.g. "Ed" plus the 8-byte id and the
// 32-byte key gives the 42 bytes of a public-key line.
std::string bytes_text(std::string_view prefix, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
    std::string out(prefix);
    out.append(reinterpret_cast<const char*>(a.data()), a.size());
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return out;
}

}  // namespace

SigningKey::SigningKey() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key_) throw std::runtime_error("no Ed25519 key");
    std::size_t len = public_.size();
    // len starts at the array's 32 bytes, the size of an Ed25519 public key, and the call fills
    // the array.
    EVP_PKEY_get_raw_public_key(pkey(key_), public_.data(), &len);
    RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size()));
}

SigningKey::~SigningKey() { EVP_PKEY_free(pkey(key_)); }

std::array<std::uint8_t, 64> SigningKey::raw_sign(std::string_view message) const {
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so every digest argument is null and EVP_DigestSign signs
    // the whole message in one call.
    if (EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, pkey(key_), nullptr) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("signing failed");
    EVP_MD_CTX_free(ctx);
    return sig;
}

std::string SigningKey::release_envelope(std::string_view payload) const {
    return json::write(json::Value{{"payload", payload}, {"signature", crypto::base64_encode(raw_sign(payload))}});
}

std::string SigningKey::public_key_base64() const {
    std::string id_hex;
    // The id is written in hex with its bytes reversed, last byte first.
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) id_hex += crypto::to_hex(std::span(&*it, 1));
    std::string file = "untrusted comment: minisign public key " + id_hex + "\n" +
                       crypto::base64_encode(bytes_text("Ed", key_id_, public_)) + "\n";
    // The whole two-line file is base64-encoded once more, so the result is a single line.
    return crypto::base64_encode(file);
}

std::string SigningKey::sign(std::string_view data, bool legacy, std::string_view trusted_comment) const {
    std::string message(data);
    // Unless `legacy`, the signed message is the 64-byte BLAKE2b-512 digest of the data, marked by
    // the "ED" tag; legacy signs the data itself under "Ed".
    if (!legacy) {
        crypto::Hasher h(crypto::Digest::blake2b512);
        h.update(data);
        auto digest = h.finish();
        message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    auto sig = raw_sign(message);
    // The global signature covers the 64 signature bytes followed by the trusted comment, binding
    // that comment to the signature.
    auto global = raw_sign(bytes_text("", sig) + std::string(trusted_comment));
    return "untrusted comment: signature from minisign secret key\n" +
           crypto::base64_encode(bytes_text(legacy ? "Ed" : "ED", key_id_, sig)) + "\n" + "trusted comment: " +
           std::string(trusted_comment) + "\n" + crypto::base64_encode(std::span<const std::uint8_t>(global)) + "\n";
}

}  // namespace qelm::test
