#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace qelm::json {
namespace {

struct Inner {
    std::string name;
    static const Reader<Inner> codec;
    static Decoded<Inner> read(const Value& v) {
        Inner i;
        TRY(fields(v, {"Inner"}, {req("name", i.name)}));
        return i;
    }
};
constinit const Reader<Inner> Inner::codec{Inner::read};

struct Rec {
    std::uint64_t big = 0;
    std::uint32_t small = 7;
    std::optional<std::string> note;
    std::optional<Inner> inner;
    std::map<std::string, std::string> env;
    static const Reader<Rec> codec;
    static Decoded<Rec> read(const Value& v) {
        Rec r;
        TRY(fields(v, {"Rec"},
                   {req("big", r.big), def("small", r.small), opt("note", r.note), opt("inner", r.inner),
                    def("env", r.env)}));
        return r;
    }
};
constinit const Reader<Rec> Rec::codec{Rec::read};

std::string read_error(std::string_view text) {
    auto r = read_text<Rec>(text);
    return r ? std::string("ok") : r.error().display();
}

TEST(JsonRead, DuplicateKeysOfRecordsAreRefusedByName) {
    EXPECT_EQ(read_error(R"({"big":1,"big":2})"), "malformed data: duplicate field `big` at line 1 column 16");
    EXPECT_EQ(read_error(R"({"big":1,"inner":{"name":"a","name":"b"}})"),
              "malformed data: duplicate field `name` at line 1 column 39");
    // Unknown keys are skipped whatever they hold, repeated or not.
    EXPECT_EQ(read_error(R"({"big":1,"x":1,"x":{"y":1,"y":2}})"), "ok");
}

TEST(JsonRead, MapsKeepTheLastValueOfARepeatedKey) {
    auto r = read_text<Rec>(R"({"big":1,"env":{"A":"1","B":"2","A":"3"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"A", "3"}, {"B", "2"}}));
    auto v = parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ(*find(*v, "a"), 2);
    EXPECT_EQ(write_sorted(*v), R"({"a":2})");
}

TEST(JsonRead, WholeNumbersAreExactAndRangeChecked) {
    auto ok = read_text<Rec>(R"({"big":18446744073709551615,"small":4294967295})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->big, 18446744073709551615ULL);
    EXPECT_EQ(ok->small, 4294967295U);

    const std::pair<const char*, const char*> refused[] = {
        {R"({"big":18446744073709551616})", "malformed data: invalid type: floating point"},
        {R"({"big":-1})", "malformed data: invalid value: integer `-1`, expected u64"},
        {R"({"big":1.5})", "malformed data: invalid type: floating point `1.5`, expected u64"},
        {R"({"big":1.0})", "malformed data: invalid type: floating point"},
        {R"({"big":"1"})", R"(malformed data: invalid type: string "1", expected u64)"},
        {R"({"big":1,"small":4294967296})", "malformed data: invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& [text, prefix] : refused) EXPECT_EQ(read_error(text).rfind(prefix, 0), 0u) << read_error(text);

    EXPECT_EQ(decode<std::int64_t>(*parse("-9223372036854775808")).value(), INT64_MIN);
    EXPECT_FALSE(decode<std::int64_t>(*parse("9223372036854775808")));
    EXPECT_FALSE(decode<std::int32_t>(*parse("-2147483649")));
}

TEST(JsonRead, MissingAndNullAreToldApart) {
    EXPECT_EQ(read_error(R"({})"), "malformed data: missing field `big` at line 1 column 2");
    EXPECT_EQ(read_error(R"({"big":null})"), "malformed data: invalid type: null, expected u64 at line 1 column 11");
    // A defaulted field may be missing, but null is a type error.
    EXPECT_EQ(read_text<Rec>(R"({"big":1})")->small, 7u);
    EXPECT_EQ(read_error(R"({"big":1,"small":null})"),
              "malformed data: invalid type: null, expected u32 at line 1 column 21");
    // An optional field reads as absent when missing or null.
    EXPECT_FALSE(read_text<Rec>(R"({"big":1,"note":null})")->note);
    EXPECT_EQ(read_text<Rec>(R"({"big":1,"note":"n"})")->note, "n");
    EXPECT_EQ(read_error("[1]"), "malformed data: invalid type: sequence, expected struct Rec at line 1 column 3");
}

struct Aliased {
    std::uint32_t n = 0;
    static const Codec<Aliased> codec;
};
constexpr auto aliased = describe<Aliased>({"Aliased"}, req("n", &Aliased::n).alias("m"));
constinit const Codec<Aliased> Aliased::codec = json::codec<aliased>;

// As the parser names the place of a syntax error: the line and column of the last character
// of the value the innermost failing reader was given.
TEST(JsonRead, AFailureNamesTheLineAndColumnOfItsValue) {
    const std::pair<std::string, std::string> rows[] = {
        {R"({"big":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
        {"{\n  \"big\": 1,\n  \"small\": 4294967296\n}",
         "invalid value: integer `4294967296`, expected u32 at line 3 column 21"},
        {"{\n  \"small\": 1\n}", "missing field `big` at line 3 column 1"},
        {R"({"big":1,"inner":{"name":7}})", "invalid type: integer `7`, expected a string at line 1 column 26"},
        {R"({"big":1,"inner":{}})", "missing field `name` at line 1 column 19"},
        {R"({"big":1,"env":{"A":1}})", "invalid type: integer `1`, expected a string at line 1 column 21"},
        {R"({"note":"a\"}b","big":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
        {R"({"x":[1,{"y":[]}],"big":"1"})", R"(invalid type: string "1", expected u64 at line 1 column 27)"},
    };
    for (const auto& [text, message] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_error(text), "malformed data: " + message);
    }
    // A record read under another name of a key is read from a renamed copy; the place is
    // still the one in the document.
    auto renamed = read_text<Aliased>(R"({"m": -1})");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().display(),
              "malformed data: invalid value: integer `-1`, expected u32 at line 1 column 8");
    // A syntax error keeps the parser's own place, named once.
    const std::string syntax = read_error("{\"big\": tru}");
    EXPECT_NE(syntax.find(" at line 1 column "), std::string::npos) << syntax;
    EXPECT_EQ(syntax.find(" at line "), syntax.rfind(" at line ")) << syntax;
}

TEST(JsonParse, SyntaxErrorsNameLineAndColumn) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"a\": 1} x", "line 1 column 10"},
        {"{\n  \"a\": tru\n}", "line 2 column"},
        {"", "line 1 column 1"},
        {"{\"a\":1", "line 1 column"},
    };
    for (const auto& [text, where] : cases) {
        auto r = parse_value(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find(where), std::string::npos) << r.error();
    }
    EXPECT_FALSE(parse_value("{} {}"));
    EXPECT_FALSE(parse_value("\"\xff\""));  // bad UTF-8 in input
}

TEST(JsonParse, ANulByteIsNotTheEndOfTheText) {
    using namespace std::string_view_literals;
    const std::pair<std::string_view, const char*> cases[] = {
        {"{\"a\": 1}\0x"sv, "line 1 column 9"},   {"{\"a\": 1}\0"sv, "line 1 column 9"},
        {"[1]\n \0 "sv, "line 2 column 2"},       {"\0{}"sv, "line 1 column 1"},
        {"{\"a\": \"x\0y\"}"sv, "line 1 column"},
    };
    for (const auto& [text, where] : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        auto r = parse_value(text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(where), std::string::npos) << r.error();
    }
    EXPECT_TRUE(parse_value("{\"a\": \"x\\u0000y\"}\n"));  // an escaped NUL is text like any other
}

TEST(JsonParse, DeepNestingIsRefusedNotCrashing) {
    std::string deep(100000, '[');
    auto r = parse_value(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded");
    EXPECT_TRUE(parse_value(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonWrite, FormsAndInvalidUtf8) {
    Value v = Value::object();
    v["b"] = Value::object();
    v["a"] = Value::array();
    v["s"] = std::string("ok\xff");
    EXPECT_EQ(write(v), "{\"b\":{},\"a\":[],\"s\":\"ok\xEF\xBF\xBD\"}");
    EXPECT_EQ(write_sorted(v), "{\"a\":[],\"b\":{},\"s\":\"ok\xEF\xBF\xBD\"}");
    Value rec = Value::object();
    rec["id"] = "x";
    rec["n"] = 1;
    rec["list"] = Value::array({1, 2});
    EXPECT_EQ(write_pretty(rec), "{\n  \"id\": \"x\",\n  \"n\": 1,\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

struct ArrayPair {
    std::string a;
    std::uint32_t b = 0;
    static const Reader<ArrayPair> codec;
    static Decoded<ArrayPair> read(const Value& v) {
        ArrayPair p;
        TRY(fields(v, {"Pair", true}, {req("a", p.a), req("b", p.b)}));
        return p;
    }
};
constinit const Reader<ArrayPair> ArrayPair::codec{ArrayPair::read};

TEST(JsonRead, ArrayFormWhereARecordAllowsIt) {
    EXPECT_EQ(read_text<ArrayPair>(R"(["x", 2])")->b, 2u);
    EXPECT_FALSE(read_text<ArrayPair>(R"(["x"])"));
    EXPECT_FALSE(read_text<ArrayPair>(R"(["x", 2, 3])"));
}

struct ArrayRec {
    std::string a = "da";
    std::optional<std::string> b;
    std::uint32_t c = 7;
    static const Reader<ArrayRec> codec;
    static Decoded<ArrayRec> read(const Value& v) {
        ArrayRec r;
        TRY(fields(v, {"Rec", true}, {def("a", r.a), opt("b", r.b), def("c", r.c)}));
        return r;
    }
};
constinit const Reader<ArrayRec> ArrayRec::codec{ArrayRec::read};

TEST(JsonRead, ArrayFormKeepsDefaultsOfMissingTrailingFields) {
    auto empty = read_text<ArrayRec>("[]");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->a, "da");
    EXPECT_EQ(empty->c, 7u);
    auto two = read_text<ArrayRec>(R"(["x", null])");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->a, "x");
    EXPECT_FALSE(two->b);
    EXPECT_EQ(two->c, 7u);
    auto four = read_text<ArrayRec>(R"(["x", null, 1, 2])");
    ASSERT_FALSE(four);
    EXPECT_NE(four.error().text().find("invalid length 4"), std::string::npos);
}

}  // namespace
}  // namespace qelm::json
