#include <gtest/gtest.h>

#include <random>
#include <set>

#include "records/versions/version.hpp"
#include "platform/json.hpp"

namespace qelm::versions {
namespace {

int cmp(std::string_view a, std::string_view b) {
    auto c = compare_version_texts(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(VersionOrder, PairsCompareAsTheOrderSays) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.2.3", "1.10.0", -1},
        {"2", "1.99.99", 1},
        {"1.0", "1", 0},
        {"1", "1.0.0", 0},
        // a prefix is less than the longer version once its tail is not zero
        {"1.2", "1.2.1", -1},
        {"1.2", "1.2.0", 0},
        {"1.2.0", "1.2.0.0.1", -1},
        {" 1.0.0 ", "1.0", 0},
        {"1.0.0+build.7", "1.0.0", 0},
        {"1.2.0+linux", "1.2.0+win", 0},
        {"007", "7", 0},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-beta.01", "1.0.0-beta.1", 0},
        {"1.0.0-Beta", "1.0.0-alpha", -1},
        {"1.0-", "1.0", -1},
        {"1.0-", "1.0-a", -1},
        {"1.0-", "1.0-1", 1},
        {"1.0-rc-2", "1.0-rc-1", 1},
        {"1.0+b-1", "1.0", 0},
        // a 21-digit identifier does not fit and is text
        {"1.0-123456789012345678901", "1.0-99", 1},
        {"1.0-123456789012345678901", "1.0-a", -1},
        {"1.0-18446744073709551615", "1.0-18446744073709551614", 1},
        // not valid: byte order of the trimmed texts
        {"1.2-b", "v1.2", -1},
        {"10.0", "9.x", -1},
        {"123456789012345678901", "2", -1},
        {"", "0", -1},
        {" v1 ", "v1", 0},
        {"1.x", "1.x", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(cmp(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(VersionOrder, ParsingValidity) {
    for (const char* bad : {"v1.2", "1.x", "1..2", "1.2.", ".1", "", "-1", "+1", "1. 2", "123456789012345678901", " "})
        EXPECT_FALSE(parse_version(bad).valid) << '"' << bad << '"';
    auto p = parse_version("\u00a0 1.02.3-rc.1+build-9 \t");
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.numbers, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(p.pre, "rc.1");
    EXPECT_EQ(p.text, "1.02.3-rc.1+build-9");
    EXPECT_EQ(parse_version("1.0-").pre, "");
    EXPECT_FALSE(parse_version("1.0+b-1").pre);
    EXPECT_EQ(parse_version("18446744073709551615").numbers[0], UINT64_MAX);
    EXPECT_FALSE(parse_version("x-1").pre);  // not valid: no pre-release kept
}

TEST(VersionOrder, MixedListsCanBeCyclicAndStillSortSafely) {
    EXPECT_EQ(cmp("2", "10"), -1);
    EXPECT_EQ(cmp("10", "1a"), -1);
    EXPECT_EQ(cmp("1a", "2"), -1);

    std::mt19937 rng(7);
    const char* pool[] = {"2", "10", "1a", "1.0-rc", "v3", "", "1.0", "0.9", "x"};
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> items;
        for (int i = 0; i < 40; ++i) items.push_back(pool[rng() % std::size(pool)]);
        auto sorted = items;
        sort_by_version(sorted, [](const std::string& s) { return s; });
        std::multiset<std::string> a(items.begin(), items.end()), b(sorted.begin(), sorted.end());
        ASSERT_EQ(a, b);  // nothing lost or duplicated
    }
}

TEST(VersionOrder, ConsistentListsSortExactlyAndStably) {
    struct Item {
        std::string version;
        int tag;
    };
    std::vector<Item> items = {{"1.10", 0}, {"1.2", 1}, {"1.2.0", 2}, {"1.2-rc.1", 3},
                               {"2", 4},    {"1.9", 5}, {"1.2", 6}};
    sort_by_version(items, [](const Item& i) { return i.version; });
    std::vector<int> tags;
    for (const auto& i : items) tags.push_back(i.tag);
    EXPECT_EQ(tags, (std::vector<int>{3, 1, 2, 6, 5, 0, 4}));
    sort_by_version(
        items, [](const Item& i) { return i.version; }, true);
    tags.clear();
    for (const auto& i : items) tags.push_back(i.tag);
    EXPECT_EQ(tags, (std::vector<int>{4, 0, 5, 1, 2, 6, 3}));

    std::vector<std::string> texts = {"b", "a", "c", "a"};
    sort_by_version(texts, [](const std::string& s) { return s; });
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "a", "b", "c"}));
}

TEST(VersionRequirements, Matching) {
    using json::Value;
    auto S = [](const char* s) { return Value(s); };
    struct Case {
        Value req;
        const char* version;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, "nightly", true},
        {S(""), "nightly", true},
        {S("   "), "1.0", true},
        {S("*"), "nightly", true},
        {S("* >=1.0"), "1.0", true},
        {S("* >=1.0"), "0.9", false},
        {S("=>1.0"), "2.0", false},
        {S("==1.0"), "1.0", false},
        {S("<>1.0"), "2.0", false},
        {S("~>1.2"), "1.2", false},
        {S(">= 1.2"), "1.5", false},
        {S(">=1.0 <2.0"), "1.5", true},
        {S(">=1.0 <2.0"), "2.0", false},
        {S(">=1.0 <2.0"), "0.9", false},
        {S(">=1.0 <2.0 junk"), "1.5", false},
        {Value::array({"1.x", "2.x"}), "1.4", true},
        {Value::array({"1.x", "2.x"}), "2.1", true},
        {Value::array({"1.x", "2.x"}), "3.0", false},
        {Value::array({1, true, nullptr}), "1.0", false},
        {Value::array(), "1.0", false},
        {Value(true), "1.0", false},
        {Value(1), "1", false},
        {Value::object(), "1.0", false},
        {S("nightly"), "nightly", true},
        {S("=nightly"), "nightly", true},
        {S(">=nightly"), "nightly", false},
        {S("1.x"), "nightly", false},
        {S("^nightly"), "nightly", false},
        {S("1.x-beta"), "1.0", false},
        {S("+1.x"), "1.3", true},
        {S("+1.3"), "1.3", false},
        {S("1.x"), "1.0", true},
        {S("1.x"), "1.9.3", true},
        {S("1.x"), "1.5.0-beta", true},
        {S("1.x"), "2.0", false},
        {S("x"), "42.1", true},
        {S("1.2.*"), "1.2.9", true},
        {S("1.2.*"), "1.3", false},
        {S("1.0.x"), "1", true},
        {S(">=2.x"), "1.0", false},  // the operator of a wildcard is ignored
        {S("1.2"), "1.2.0", true},
        {S("1.2"), "1.2.0+build", true},
        {S("=1.0"), "1.0.0", true},
        {S(">=1.0.0"), "1.0.0-rc.1", false},
        {S("<1.0.0"), "1.0.0-rc.1", true},
        {S("<=1.0"), "1.0.0", true},
        {S(">1.0"), "1.0.0", false},
        {S(">1.2"), "1.2.1", true},
        {S("<=1.2"), "1.2.1", false},
        {S("^1.2.3"), "1.2", false},
        {S("~1.0"), "1", true},  // 1 is below the bound 1.1
        {S("^0.2.3"), "0.9", true},
        {S("^0.2.3"), "1.0.0", false},
        {S("^0.2.3"), "0.2.2", false},
        {S("^1.2.3"), "1.2.3", true},
        {S("^1.2.3"), "1.99", true},
        {S("^1.2.3"), "2.0.0-beta", false},
        {S("^1.2.3"), "1.9.9-rc.1", true},
        {S("~1.2.3"), "1.2.9", true},
        {S("~1.2.3"), "1.3", false},
        {S("~1.2"), "1.2.0", true},
        {S("~1.2"), "1.3.0-alpha", false},
        {S("~1"), "1.9", true},
        {S("~1"), "2", false},
        {S("^1.2.3-beta"), "1.2.3-beta.2", true},
        {S("^1.2.3-beta"), "1.2.3", true},
        {S("^1.2.3-beta"), "1.2.3-alpha", false},
        {S("^18446744073709551615"), "18446744073709551615.7", true},
        {S("~1.18446744073709551615"), "1.18446744073709551615.3", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_matches(c.req, c.version), c.expected) << json::write(c.req) << " for " << c.version;
}

TEST(VersionRequirements, Describing) {
    using json::Value;
    EXPECT_EQ(describe_requirement(Value(">=1.2 <2")), ">=1.2 <2");
    EXPECT_EQ(describe_requirement(Value(" x ")), " x ");
    EXPECT_EQ(describe_requirement(Value::array({"1.x", "2.x"})), "1.x or 2.x");
    EXPECT_EQ(describe_requirement(Value::array({5})), "");
    EXPECT_EQ(describe_requirement(Value::array({"", 5, "a"})), " or a");
    EXPECT_EQ(describe_requirement(nullptr), "*");
    EXPECT_EQ(describe_requirement(Value(true)), "*");
    EXPECT_EQ(describe_requirement(Value::object()), "*");
}

}  // namespace
}  // namespace qelm::versions
