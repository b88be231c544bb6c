/*
 * Wraps OpenSSL and the kernel for hashing, Ed25519 checks, constant-time comparison, random
 * bytes, Base64 and UUIDs. Hasher holds an EVP digest context, started with a digest fetched once
 * per process, and the one-shot hex and SHA-256 helpers build on it. Randomness comes from
 * getrandom, and uuid_v4 builds on that. Base64 uses one encoder for both alphabets and a strict
 * decoder for the standard one only.
 */
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "platform/openssl_ptr.hpp"

namespace qelm::crypto {
namespace {

const EVP_MD* md_for(Digest d) {
    // Fetched once and kept for the process's life; the provider lookup is the costly part
    // of starting a digest.
    static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    // Function-local statics are initialised once, thread-safely, and never freed.
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* blake2b512 = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    switch (d) {
        case Digest::sha1: return sha1;
        case Digest::sha256: return sha256;
        case Digest::blake2b512: return blake2b512;
    }
    // Reached only for a value outside the enum.
    return sha256;
}

constexpr char b64_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char b64_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each 3 bytes become 4 characters. One leftover byte gives 2 characters, plus "==" when padded;
// two leftover bytes give 3 characters, plus "=". The single byte 0x4D encodes as "TQ==".
std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest > 0) {
        std::uint32_t n = in[i] << 16;
        if (rest == 2) n |= in[i + 1] << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) out += alphabet[(n >> 6) & 63];
        else if (pad) out += '=';
        if (pad) out += '=';
    }
    return out;
}

}  // namespace

// Impl keeps OpenSSL types out of the header.
struct Hasher::Impl {
    openssl::MdContext ctx{EVP_MD_CTX_new()};
};

Hasher::Hasher(Digest d) : impl_(std::make_unique<Impl>()) {
    // Throws when the context cannot be allocated or the digest cannot be started.
    if (!impl_->ctx || !EVP_DigestInit_ex2(impl_->ctx.get(), md_for(d), nullptr))
        throw std::runtime_error("digest unavailable");
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}
void Hasher::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()); }

// The context is finalised and not restarted, so each Hasher yields one digest. The length is 20,
// 32 or 64 bytes for SHA-1, SHA-256 and BLAKE2b-512.
std::vector<std::uint8_t> Hasher::finish() {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> buf{};
    unsigned len = 0;
    EVP_DigestFinal_ex(impl_->ctx.get(), buf.data(), &len);
    return {buf.begin(), buf.begin() + len};
}

// Calls finish, so the hasher is used up.
std::string Hasher::hex() { return to_hex(finish()); }

// Produces lowercase hex: {0x0f, 0xa0} gives "0fa0".
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string sha1_hex(std::string_view data) {
    Hasher h(Digest::sha1);
    h.update(data);
    return h.hex();
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

std::vector<std::uint8_t> sha256(std::string_view data) {
    Hasher h(Digest::sha256);
    h.update(data);
    return h.finish();
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    // Sizes are checked before any OpenSSL call: a 32-byte key and a 64-byte signature.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    openssl::PublicKey key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    openssl::MdContext ctx(EVP_MD_CTX_new());
    // No digest is named, because Ed25519 hashes inside the one-shot EVP_DigestVerify.
    return ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only the lengths are compared in the open. Two empty texts are equal without calling
    // CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The kernel's generator: no library state to set up first, which keeps the start-up from
// initialising the TLS library before any connection needs it.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // getrandom may return fewer bytes than asked for, or fail with EINTR, so the loop retries
    // until all n are filled. n = 0 returns an empty vector.
    for (std::size_t done = 0; done < n;) {
        ssize_t got = getrandom(out.data() + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source");
        }
        done += static_cast<std::size_t>(got);
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, b64_std, true); }
std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, b64_url, false); }

// An empty text decodes to an empty vector. '=' is accepted only as the last one or two characters
// of the final group.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pads = 0;
        // "=" at position 2 needs "=" at position 3 too. "ab=c" gets pads 0, and then the '='
        // fails value().
        if (last) pads = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        int v[4];
        for (int k = 0; k < 4 - pads; ++k)
            if ((v[k] = value(text[i + k])) < 0) return std::nullopt;
        for (int k = 4 - pads; k < 4; ++k) v[k] = 0;
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pads < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pads < 1) out.push_back(static_cast<std::uint8_t>(n));
        // Canonical form only: the bits the padding leaves unused must be zero.
        if ((pads == 1 && (v[2] & 3)) || (pads == 2 && (v[1] & 15))) return std::nullopt;
    }
    return out;
}

std::string uuid_v4() {
    auto b = random_bytes(16);
    // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, as a random UUID
    // requires.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    // The 32 hex digits are split 8-4-4-4-12.
    std::string hex = to_hex(b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
           hex.substr(20);
}

}  // namespace qelm::crypto
