/*
 * Parses minisign public keys and signature files into fixed-size byte arrays and checks a
 * downloaded file against them. Parsing comes first: `parse_public_key` and `parse_signature` turn
 * Base64 text into `MinisignKey` and `MinisignSignature`, and `verify_file` then takes both with
 * the file's path. Verification opens the file, checks its bytes through `verify_message`, which
 * maps it for a plain signature or hashes it in 1 MiB reads for a prehashed one, and then checks
 * the global signature over the signature and the trusted comment.
 */
#include "systems/updater/minisign.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace qelm::updater {
namespace {

// Splits on '\n' and drops one trailing '\r' per line; a final newline adds no empty line, so
// "a\n\nb\n" gives "a", "", "b", and empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Surrounding whitespace is trimmed before decoding; `what` names the input in the error text.
Checked<std::vector<std::uint8_t>> decode(std::string_view b64, std::string_view what) {
    auto bytes = crypto::base64_decode(text::trim(b64));
    if (!bytes) return std::unexpected(std::string(what) + " is not Base64");
    return *bytes;
}

// The 42 bytes are the two letters "Ed", an 8-byte key id at offset 2 and the 32-byte key at
// offset 10.
Checked<MinisignKey> key_from_bytes(const std::vector<std::uint8_t>& b) {
    if (b.size() != 42 || b[0] != 'E' || b[1] != 'd') return std::unexpected("not a minisign Ed25519 public key");
    MinisignKey k;
    std::copy_n(b.begin() + 2, 8, k.key_id.begin());
    std::copy_n(b.begin() + 10, 32, k.key.begin());
    return k;
}

}  // namespace

Checked<MinisignKey> parse_public_key(std::string_view base64_text) {
    auto outer = TRY(decode(base64_text, "the updater key"));
    // Two inputs are accepted: Base64 of the key bytes alone, recognised by decoding to exactly 42
    // bytes, or Base64 of a whole key file, whose decoded text is read line by line.
    if (outer.size() == 42) return key_from_bytes(outer);
    std::string_view file(reinterpret_cast<const char*>(outer.data()), outer.size());
    for (std::string_view line : lines_of(file)) {
        // The first line that is neither blank nor a comment is taken as the key line; any later
        // lines are ignored.
        if (line.empty() || line.starts_with("untrusted comment:")) continue;
        return key_from_bytes(TRY(decode(line, "the updater key line")));
    }
    return std::unexpected("the updater key holds no key line");
}

Checked<MinisignSignature> parse_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Trailing blank lines are dropped first, so a file ending in extra newlines still has exactly
    // the four lines: comment, signature, trusted comment, global signature.
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected("not a minisign signature");
    auto sig = TRY(decode(lines[1], "the signature line"));
    // 74 bytes are two algorithm letters, the 8-byte key id and the 64-byte signature; "Ed" marks
    // a plain signature and "ED" a prehashed one.
    if (sig.size() != 74 || sig[0] != 'E' || (sig[1] != 'd' && sig[1] != 'D'))
        return std::unexpected("unsupported signature algorithm");
    auto global = TRY(decode(lines[3], "the trusted comment signature"));
    if (global.size() != 64) return std::unexpected("invalid trusted comment signature");
    MinisignSignature s;
    s.prehashed = sig[1] == 'D';
    std::copy_n(sig.begin() + 2, 8, s.key_id.begin());
    std::copy_n(sig.begin() + 10, 64, s.signature.begin());
    // The prefix is removed with its trailing space, so only the comment's text is kept for the
    // global check.
    s.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
    std::copy(global.begin(), global.end(), s.global_signature.begin());
    return s;
}

namespace {

// The file's message as the signature covers it: its BLAKE2b-512 digest, read piece by piece,
// for a prehashed signature; for a plain one the file itself, checked from a read-only mapping
// so a large download never stands on the heap.
Checked<bool> verify_message(const MinisignKey& key, const MinisignSignature& sig, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string("cannot read the download: ") + std::strerror(errno));
    const auto size = static_cast<std::size_t>(st.st_size);
    if (!sig.prehashed) {
        // An empty file is checked against an empty message directly, since a zero-length mmap
        // fails.
        if (size == 0) return crypto::ed25519_verify(key.key, {}, sig.signature);
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED)
            return std::unexpected(std::string("cannot read the download: ") + std::strerror(errno));
        ::madvise(mapped, size, MADV_SEQUENTIAL);
        bool ok = crypto::ed25519_verify(key.key, {static_cast<const std::uint8_t*>(mapped), size}, sig.signature);
        ::munmap(mapped, size);
        return ok;
    }
    crypto::Hasher hasher(crypto::Digest::blake2b512);
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is retried rather than reported as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string("cannot read the download: ") + std::strerror(errno));
        if (n == 0) break;
        hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    return crypto::ed25519_verify(key.key, hasher.finish(), sig.signature);
}

}  // namespace

Checked<void> verify_file(const MinisignKey& key, const MinisignSignature& sig, const std::filesystem::path& file) {
    // Mismatched key ids fail before the file is opened or read.
    if (key.key_id != sig.key_id) return std::unexpected("the update was signed with another key");

    auto opened = files::open_regular(file);
    if (!opened) return std::unexpected("cannot read the download: " + opened.error().text());
    if (!TRY(verify_message(key, sig, opened->get())))
        return std::unexpected("the signature does not match the download");

    // The global message is the 64 signature bytes followed by the trusted comment's text, which
    // binds the comment to this signature.
    std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!crypto::ed25519_verify(key.key, global_message, sig.global_signature))
        return std::unexpected("the signature's trusted comment was altered");
    return {};
}

}  // namespace qelm::updater
