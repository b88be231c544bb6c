/*
 * Checks the layer that stores secrets too long for one entry. write_secret keeps a marker
 * `chunks:N` under the name and the value in parts `name#0` to `name#N-1`, each at most 1000
 * Unicode scalars. read_secret joins the parts back, and delete_secret removes the marker and its
 * parts. The helpers reach the platform store under build::app_id directly, so tests can check the
 * layout a write leaves or plant markers and parts by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/build_config.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"
#include "systems/api/secrets.hpp"

namespace qelm::api {
namespace {

// The raw store, below the splitting layer.
std::optional<std::string> raw(std::string_view account) { return secrets::get(build::app_id, account).value(); }
// ASSERT_TRUE returns from this helper only, so after a failed write the test goes on, marked
// failed.
void put_raw(std::string_view account, std::string_view value) {
    ASSERT_TRUE(secrets::set(build::app_id, account, value));
}
// Sorted so the expected lists do not depend on the order the store lists its entries in.
std::vector<std::string> stored_names() {
    auto names = secrets::accounts(build::app_id).value();
    std::sort(names.begin(), names.end());
    return names;
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// 2500 characters give parts of 1000, 1000 and 500, hence `chunks:3`.
TEST(SecretEntries, ALongValueIsSplitIntoPartsAndReadBackWhole) {
    std::string value;
    for (int i = 0; i < 2500; ++i) value += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(write_secret("qelm-session", value));
    EXPECT_EQ(raw("qelm-session"), "chunks:3");
    EXPECT_EQ(raw("qelm-session#0"), value.substr(0, 1000));
    EXPECT_EQ(raw("qelm-session#1"), value.substr(1000, 1000));
    EXPECT_EQ(raw("qelm-session#2"), value.substr(2000));
    EXPECT_EQ(read_secret("qelm-session").value(), value);
}

// Parts are cut by scalar count. 2000 `é` (4000 bytes) split 1000/1000, and 999 `€` plus two emoji
// make 1001 scalars, so 1000 and 1. An empty value still writes one empty part.
TEST(SecretEntries, PartsCountCharactersNotBytes) {
    struct Case {
        std::string value;
        std::vector<std::size_t> part_chars;
    };
    const Case cases[] = {
        {std::string(1000, 'x'), {1000}},
        {std::string(1001, 'x'), {1000, 1}},
        {repeat("é", 2000), {1000, 1000}},
        {repeat("€", 999) + "😀😀", {1000, 1}},
        {"", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.size());
        // The same name serves every case, so each write also replaces the last case's parts.
        ASSERT_TRUE(write_secret("ms-refresh:abc", c.value));
        EXPECT_EQ(raw("ms-refresh:abc"), "chunks:" + std::to_string(c.part_chars.size()));
        for (std::size_t i = 0; i < c.part_chars.size(); ++i) {
            auto part = raw("ms-refresh:abc#" + std::to_string(i));
            ASSERT_TRUE(part);
            EXPECT_EQ(text::scalar_count(*part), c.part_chars[i]);
        }
        EXPECT_EQ(read_secret("ms-refresh:abc").value(), c.value);
    }
}

// The 2500-character value leaves parts #0 to #2, and the rewrite must drop #1 and #2, not only
// overwrite #0.
TEST(SecretEntries, WritingAShorterValueLeavesNoOldPartBehind) {
    ASSERT_TRUE(write_secret("mc-token:u1", std::string(2500, 'L')));
    ASSERT_TRUE(write_secret("mc-token:u1", "short"));
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"mc-token:u1", "mc-token:u1#0"}));
    EXPECT_EQ(read_secret("mc-token:u1").value(), "short");
}

// Only `chunks:` followed by digits, with an optional leading `+`, is a marker. `chunks:0` reads
// as empty and `chunks:+2` joins two parts, while the bare, sign-only and letter-ended forms read
// back verbatim as unsplit values. A name never stored is a success holding nullopt.
TEST(SecretEntries, MarkerFormsAndUnsplitValues) {
    put_raw("plain", "an old unsplit value");
    put_raw("zero", "chunks:0");
    put_raw("bare", "chunks:");
    put_raw("lone-plus", "chunks:+");
    put_raw("letter", "chunks:2x");
    put_raw("plus-two", "chunks:+2");
    put_raw("plus-two#0", "ab");
    put_raw("plus-two#1", "cd");
    EXPECT_EQ(read_secret("plain").value(), "an old unsplit value");
    EXPECT_EQ(read_secret("zero").value(), "");
    EXPECT_EQ(read_secret("bare").value(), "chunks:");
    EXPECT_EQ(read_secret("lone-plus").value(), "chunks:+");
    EXPECT_EQ(read_secret("letter").value(), "chunks:2x");
    EXPECT_EQ(read_secret("plus-two").value(), "abcd");
    EXPECT_EQ(read_secret("missing").value(), std::nullopt);
}

// Part #1 is missing, so the read fails rather than joining `a` and `c`.
TEST(SecretEntries, AMissingPartIsReportedNotJoinedOver) {
    put_raw("qelm-session", "chunks:3");
    put_raw("qelm-session#0", "a");
    put_raw("qelm-session#2", "c");
    auto r = read_secret("qelm-session");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Keychain: stored secret `qelm-session` is incomplete");

    // Deleting removes the parts that exist and the marker, without failing on the gap.
    put_raw("other#0", "kept");
    ASSERT_TRUE(delete_secret("qelm-session"));
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"other#0"}));
    EXPECT_TRUE(delete_secret("qelm-session")) << "a missing entry is no error";
}

// With a count of 2^64-1 the read stops at the first gap, #1, and does not try each index. The
// delete still removes #5 beyond that gap, and `qelm-session-mock#1` survives because it is not a
// part of `qelm-session`.
TEST(SecretEntries, AnAbsurdPartCountEndsAtTheFirstGapAndDeletesWhatExists) {
    put_raw("qelm-session", "chunks:18446744073709551615");
    put_raw("qelm-session#0", "x");
    put_raw("qelm-session#5", "y");
    put_raw("qelm-session-mock#1", "another entry's part");
    auto r = read_secret("qelm-session");
    ASSERT_FALSE(r);
    // text() is display() without the `Keychain: ` prefix seen in the test above.
    EXPECT_EQ(r.error().text(), "stored secret `qelm-session` is incomplete");
    ASSERT_TRUE(delete_secret("qelm-session"));
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"qelm-session-mock#1"}));
    // A count past u64 is no marker at all.
    put_raw("big", "chunks:18446744073709551616");
    EXPECT_EQ(read_secret("big").value(), "chunks:18446744073709551616");
}

TEST(SecretEntries, TextThatIsNotUtf8IsRefused) {
    // The bytes 0xff and 0xfe never occur in UTF-8.
    put_raw("broken", std::string("ab\xff\xfe", 4));
    auto r = read_secret("broken");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::keychain);
    EXPECT_EQ(r.error().display(), "Keychain: Data is not UTF-8 encoded");
}

// Eight threads each write 1500+t characters under their own name, giving two parts plus a marker
// each, 24 entries in all.
TEST(SecretEntries, ConcurrentWritersOfDifferentNamesDoNotMeet) {
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([t, &failures] {
            std::string name = "mc-token:" + std::to_string(t);
            std::string value(1500 + t, static_cast<char>('a' + t));
            // value_or(std::nullopt) turns a failed read into nullopt, so it counts as a mismatch.
            if (!write_secret(name, value) || read_secret(name).value_or(std::nullopt) != value) ++failures;
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(stored_names().size(), 8u * 3u);
}

// Direct store calls. A second set replaces the value, get is scoped by service name, and remove
// answers true only when it removed something.
TEST(SecretStore, EntriesAreIndependentAndReplaceable) {
    ASSERT_TRUE(secrets::set(build::app_id, "a", "1"));
    ASSERT_TRUE(secrets::set(build::app_id, "b", "2"));
    ASSERT_TRUE(secrets::set(build::app_id, "a", "3"));
    EXPECT_EQ(raw("a"), "3");
    EXPECT_EQ(raw("b"), "2");
    EXPECT_EQ(secrets::get("org.example.other", "a").value(), std::nullopt) << "another service's entry";
    EXPECT_EQ(secrets::remove(build::app_id, "a").value(), true);
    EXPECT_EQ(secrets::remove(build::app_id, "a").value(), false);
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace qelm::api
