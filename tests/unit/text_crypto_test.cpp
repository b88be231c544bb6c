/*
 * Checks the text helpers (Unicode trimming, lower-casing, lossy decoding, scalar counts and
 * splitting), the crypto helpers (digests, Base64, Ed25519, constant-time comparison, UUIDs) and
 * the runtime (blocking jobs, failing tasks, timers and renewable stops). Each text and crypto
 * test calls the library directly with fixed inputs and compares exact results. Only the runtime
 * tests share state across threads, through a shared_ptr or an atomic, so that jobs outliving a
 * failed expectation still touch live memory.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/eventually.hpp"

namespace qelm {
namespace {

// Only characters with the Unicode White_Space property are stripped, from both ends: no-break
// space, em space, ideographic space and NEL count. An invalid byte such as \xff is kept as it is,
// not stripped or rejected, and input made only of white space gives an empty string.
TEST(Text, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim("  a b \t\n"), "a b");
    EXPECT_EQ(text::trim("\u00A0\u2003name\u3000\u0085"), "name");
    EXPECT_EQ(text::trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not White_Space
    EXPECT_EQ(text::trim(" \t "), "");
    EXPECT_EQ(text::trim(" \xff "), "\xff");
}

// scalar_count counts code points, not bytes: a one-, a two- and a four-byte sequence give 3.
TEST(Text, ScalarsLowerCaseAndLossyDecoding) {
    EXPECT_EQ(text::scalar_count("a\u00e9\U0001F600"), 3u);
    // İ lowers to i plus a combining dot, so the result can be longer in bytes than the input.
    EXPECT_EQ(text::to_lower("ÄBC İ Σ"), "äbc i̇ σ");
    EXPECT_EQ(text::to_lower("TITLE"), "title");
    // One U+FFFD per maximal invalid subpart.
    EXPECT_EQ(text::decode_lossy("a\xF0\x9F\x98 b"), "a\uFFFD b");
    // C0 can never start a valid sequence, so each of the two bytes is its own subpart and gets
    // its own U+FFFD.
    EXPECT_EQ(text::decode_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
    // ED followed by A0 would encode a surrogate, so the sequence breaks at its second byte and
    // all three bytes are replaced one by one.
    EXPECT_EQ(text::decode_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    // A sequence cut short at the end of the input is one subpart, so it gives one replacement.
    EXPECT_EQ(text::decode_lossy("\xE2\x82"), "\uFFFD");
    EXPECT_TRUE(text::is_valid_utf8("ok \u00e9"));
    // F4 90 lies above U+10FFFF, so the whole sequence is invalid.
    EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));
}

TEST(Text, TakeScalarsAndSplitting) {
    // The count is in scalars: two of the three two-byte é give four bytes. A count past the end
    // returns everything, and zero returns nothing.
    EXPECT_EQ(text::take_scalars("ééé", 2), "éé");
    EXPECT_EQ(text::take_scalars("ab", 5), "ab");
    EXPECT_EQ(text::take_scalars("ab", 0), "");
    using V = std::vector<std::string_view>;
    // White space here is the same Unicode set trim uses, and runs of it yield no empty pieces.
    EXPECT_EQ(text::split_whitespace("  >=1.0\t\u00A0<2 \n"), (V{">=1.0", "<2"}));
    EXPECT_EQ(text::split_whitespace(" \u3000 "), V{});
    EXPECT_EQ(text::split_whitespace("x"), V{"x"});
    // Separator splitting keeps every empty piece: dotted names and paths count them.
    EXPECT_EQ(text::split("", '.'), V{""});
    // The doubled dot gives an empty middle piece and the trailing dot an empty last one; even
    // empty input is one piece.
    EXPECT_EQ(text::split("a..b.", '.'), (V{"a", "", "b", ""}));
    EXPECT_EQ(text::split(".x", '.'), (V{"", "x"}));
}

TEST(Crypto, DigestsAndHex) {
    // Both digests come back as lowercase hex.
    EXPECT_EQ(crypto::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64IsStrictAndCanonical) {
    // Four bytes leave one over, which takes two padding signs. The URL form uses - and _ and
    // drops padding, so two bytes give three characters.
    EXPECT_EQ(crypto::base64_encode(std::string_view("foob")), "Zm9vYg==");
    EXPECT_EQ(crypto::base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
    auto ok = crypto::base64_decode("Zm9vYmE=");
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(ok->begin(), ok->end()), "fooba");
    // Refused in turn: non-zero unused bits in the last character, missing padding, a line break,
    // a padding sign mid-text, too few padding signs, padding alone, and a character outside the
    // alphabet.
    for (const char* bad : {"Zm9vYh==", "Zm9vYmF=", "Zm9vYg", "Zm9v\nYg==", "Zm=vYg==", "Zm9vYg=", "====", "Zm9*"})
        EXPECT_FALSE(crypto::base64_decode(bad)) << bad;
    // Empty input is a successful decode of nothing.
    EXPECT_TRUE(crypto::base64_decode(""));
}

TEST(Crypto, Ed25519AcceptsOnlyTheRealSignature) {
    // The key and signature are made with OpenSSL directly, so ed25519_verify is checked against a
    // signer it does not share code with; the null digest is what Ed25519 signing takes.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::vector<std::uint8_t> pub(32), sig(64);
    std::size_t pub_len = 32, sig_len = 64;
    EVP_PKEY_get_raw_public_key(key, pub.data(), &pub_len);
    std::string msg = "release 1.2.3";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr);
    EVP_DigestSign(ctx, sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    auto bytes = [](std::string_view s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };

    EXPECT_TRUE(crypto::ed25519_verify(pub, bytes(msg), sig));
    EXPECT_FALSE(crypto::ed25519_verify(pub, bytes("release 1.2.4"), sig));
    auto flipped = sig;
    flipped[10] ^= 1;
    EXPECT_FALSE(crypto::ed25519_verify(pub, bytes(msg), flipped));
    // A 63-byte signature or a 31-byte key is refused rather than accepted.
    EXPECT_FALSE(crypto::ed25519_verify(pub, bytes(msg), std::span(sig).first(63)));
    EXPECT_FALSE(crypto::ed25519_verify(std::span(pub).first(31), bytes(msg), sig));
}

TEST(Crypto, ConstantTimeEquality) {
    EXPECT_TRUE(crypto::equal_constant_time("", ""));
    // The explicit length 5 keeps the embedded NUL and the byte after it in the comparison.
    EXPECT_TRUE(crypto::equal_constant_time(std::string_view("abc\0d", 5), std::string_view("abc\0d", 5)));
    EXPECT_FALSE(crypto::equal_constant_time(std::string_view("abc\0d", 5), std::string_view("abc\0e", 5)));
    EXPECT_FALSE(crypto::equal_constant_time("abc", "abd"));
    EXPECT_FALSE(crypto::equal_constant_time("abc", "abcd"));
    EXPECT_FALSE(crypto::equal_constant_time("", "a"));
}

TEST(Crypto, UuidV4Form) {
    auto a = crypto::uuid_v4(), b = crypto::uuid_v4();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // Index 14 holds the version digit and index 19 the variant, which must be one of 8, 9, a or
    // b.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

TEST(Runtime, BlockingWaitsDoNotStarveOtherWork) {
    // More waiting jobs than cores: each waits until all have started, which they can only
    // do when all run at once.
    constexpr int n = 40;
    // Kept in a shared_ptr so jobs still waiting after the test returns point at live state.
    struct Shared {
        std::mutex m;
        std::condition_variable changed;
        int started = 0, done = 0;
        bool released = false;  // the test gave up waiting: let the jobs end
    };
    auto shared = std::make_shared<Shared>();
    for (int i = 0; i < n; ++i)
        runtime::spawn([shared] {
            std::unique_lock lock(shared->m);
            ++shared->started;
            shared->changed.notify_all();
            // A job can only pass once all n have started, so if fewer than n run at once the rest
            // never start, and only `released` lets the waiting ones end.
            shared->changed.wait(lock, [&] { return shared->started == n || shared->released; });
            ++shared->done;
            shared->changed.notify_all();
        });
    std::unique_lock lock(shared->m);
    const bool together =
        shared->changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared->started == n; });
    // Set whether or not all started, so the second wait below can always finish.
    shared->released = true;
    shared->changed.notify_all();
    EXPECT_TRUE(together) << "only " << shared->started << " of " << n << " jobs ran at once";
    EXPECT_TRUE(shared->changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared->done == n; }))
        << shared->done << " of " << n << " jobs ended";
}

TEST(Runtime, BlockingJobFailureIsInternal) {
    // The thrown exception becomes an error whose display carries the prefix and the exception's
    // message; a returned value passes through unchanged.
    auto r = runtime::run_blocking([]() -> Result<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "background task failed: boom");
    EXPECT_EQ(runtime::run_blocking([]() -> Result<int> { return 4; }).value(), 4);
}

TEST(Runtime, ATaskThatThrowsIsReportedAndStillEnds) {
    testing::internal::CaptureStderr();
    // The future still becomes ready after the throw, and the failure is written to stderr with
    // the program's prefix.
    runtime::spawn_joinable([] { throw std::runtime_error("boom"); }).get();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "qelm-launcher: a task failed: boom\n");
}

TEST(Runtime, StoppedTimerNeverFires) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto t = runtime::after(std::chrono::milliseconds(50), [fired] { *fired = true; });
    t.request_stop();
    // Once the timer has let go of its job, it can no longer run it.
    EXPECT_TRUE(test::eventually([&] { return fired.use_count() == 1; }));
    EXPECT_FALSE(*fired);
    std::stop_source stop;
    // sleep_for gives true when the whole time passed and false when the token is stopped.
    EXPECT_TRUE(runtime::sleep_for(stop.get_token(), std::chrono::milliseconds(1)));
    stop.request_stop();
    EXPECT_FALSE(runtime::sleep_for(stop.get_token(), std::chrono::seconds(10)));
}

TEST(Runtime, ATakenStopForgetsWhatCameBeforeAndKeepsWhatCameAfter) {
    runtime::RenewableStop stop;
    stop.request_stop();
    // A request made before the take is forgotten: the taken token starts unstopped.
    const std::stop_token work = stop.take();
    EXPECT_FALSE(work.stop_requested());
    // A piece taken while nothing was requested shares the stop: a second piece never shields
    // the first from a request that comes after both.
    const std::stop_token second = stop.take();
    stop.request_stop();
    EXPECT_TRUE(work.stop_requested());
    EXPECT_TRUE(second.stop_requested());
    // The next piece starts afresh, and the pieces before it keep their stop.
    const std::stop_token third = stop.take();
    EXPECT_FALSE(third.stop_requested());
    EXPECT_TRUE(work.stop_requested());
    stop.request_stop();
    EXPECT_TRUE(third.stop_requested());
}

}  // namespace
}  // namespace qelm
