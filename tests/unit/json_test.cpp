#include <gtest/gtest.h>

#include <bit>
#include <random>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "support/temp_dir.hpp"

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

// The same value, kind for kind: an unsigned 1 is not a signed 1, nor 1.0.
bool same(const Value& a, const Value& b) {
    if (a.type() != b.type()) return false;
    if (a.is_number_float())
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &x = a.get_ref<const Value::object_t&>(), &y = b.get_ref<const Value::object_t&>();
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](const auto& m, const auto& n) { return m.first == n.first && same(m.second, n.second); });
    }
    return a == b;
}

// Our reader against the library's own on one text (no NUL byte, no key given twice, where the
// two part ways on purpose): both accept it or both refuse it, and build the same value.
void expect_read_as_the_library_reads(std::string_view text) {
    auto ours = parse_value(text);
    bool accepted = Value::accept(text);
    ASSERT_EQ(ours.has_value(), accepted) << (ours ? std::string("accepted") : ours.error());
    if (accepted) {
        EXPECT_TRUE(same(*ours, Value::parse(text))) << write(*ours);
    }
}

TEST(JsonParse, AcceptsAndReadsWhatTheLibraryDoes) {
    const std::string rows[] = {
        "{}",
        "[]",
        " \t\r\n[ ] ",
        "\xEF\xBB\xBF{}",
        "\xEF\xBB{}",
        "\xEF{}",
        "{\"a\":[1,{\"b\":null}]}",
        "0",
        "-0",
        "-0.0",
        "1",
        "-1",
        "01",
        "-",
        "1.",
        ".5",
        "+1",
        "1e",
        "1e+",
        "1E-2",
        "1.5e3",
        "2.",
        "1e5",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1e308",
        "1e309",
        "-1e400",
        "1e-400",
        "4e-324",
        "0.1",
        "123456789012345678901234567890",
        "true",
        "false",
        "null",
        "tru",
        "nul",
        "True",
        "truex",
        "[true,false,null]",
        "[tru]",
        R"("")",
        R"("a\"b")",
        R"("\\/\b\f\n\r\t")",
        R"("\/")",
        R"("\x")",
        R"("\u00e9")",
        R"("\u00E9")",
        R"("\u0000")",
        R"("\u12")",
        R"("\u12g4")",
        R"("\ud83d\ude00")",
        R"("\ud83d")",
        R"("\ud83dx")",
        R"("\ud83d\u0041")",
        R"("\ude00")",
        R"("\ud83d\")",
        "\"\t\"",
        "\"\x7f\"",
        "\"\x1f\"",
        "\"\xc3\xa9\"",
        "\"\xc3\"",
        "\"\xc0\x80\"",
        "\"\xc1\xbf\"",
        "\"\xe0\x80\x80\"",
        "\"\xe0\xa0\x80\"",
        "\"\xed\xa0\x80\"",
        "\"\xed\x9f\xbf\"",
        "\"\xef\xbf\xbf\"",
        "\"\xf0\x8f\xbf\xbf\"",
        "\"\xf0\x90\x80\x80\"",
        "\"\xf4\x8f\xbf\xbf\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xf5\x80\x80\x80\"",
        "\"\xff\"",
        "\"\x80\"",
        "\"abc",
        "\"",
        "[",
        "]",
        "{",
        "}",
        "[1,]",
        "[,1]",
        "[1 2]",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\" 1}",
        "{\"a\":1,}",
        "{,}",
        "{1:2}",
        "{\"a\":1 \"b\":2}",
        "[1]]",
        "{}}",
        "{} {}",
        "{} x",
        "\"a\" \"b\"",
        "[1,\n2,\n3\n]",
        "\xc3\xa9",
        "[\"\xc3\xa9\", \"\xe2\x82\xac\"]",
        "/* */ {}",
        std::string(70000, '1'),
        "0." + std::string(70000, '0') + "1",
        "\"" + std::string(70000, 'x') + "\\u00e9\xc3\xa9\"",
        "[\"" + std::string(70000, 'y') + "\"",
    };
    for (const auto& text : rows) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 60)));
        expect_read_as_the_library_reads(text);
    }
}

// Texts one change away from documents that read: where a byte is replaced, added or dropped
// anywhere, we refuse and accept what the library does.
TEST(JsonParse, AcceptsAndReadsWhatTheLibraryDoesAfterRandomChanges) {
    const std::string seeds[] = {
        R"({"id": "x-1", "n": [1, -2, 3.5e-3, 18446744073709551615], "s": "a\"\u00e9\ud83d\ude00\n", "t": true,
            "f": false, "z": null, "o": {"k": [], "e": {}}})",
        "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\", 0, -0.0, 1E+2, {\"a\": [[]]}]",
    };
    const std::string alphabet =
        std::string("{}[]:,\"\\ \n\t\r-+.eE0123456789tfnrulsaxu/") + "\x7f\x80\xbf\xc3\xa9\xed\xf0\xf4\xff\x1f";
    std::mt19937 random(5);
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[round % 2];
        for (int changes = 1 + static_cast<int>(random() % 3); changes > 0; --changes) {
            const std::size_t at = random() % (text.size() + 1);
            const char byte = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0:
                    if (at < text.size()) text[at] = byte;
                    break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
                default:
                    if (at < text.size()) text.erase(at, 1);
            }
        }
        // A key given twice is kept by us and dropped by the library.
        auto ours = parse_value(text);
        if (ours && write_sorted(*ours).size() != write(*ours).size()) continue;
        SCOPED_TRACE(testing::PrintToString(text));
        expect_read_as_the_library_reads(text);
        if (HasFailure()) return;
    }
}

// A document of many pieces, with strings, escapes and UTF-8 sequences across every boundary
// between the pieces a file is read in.
std::string long_document() {
    std::string doc = "{\"items\": [";
    for (int i = 0; i < 3000; ++i) {
        if (i) doc += ",\n  ";
        doc += fmt::format("{{\"n\": {}, \"s\": \"{}\\u00e9\\n\\ud83d\\ude00\xc3\xa9\", \"f\": {}.25e1}}", i,
                           std::string(static_cast<std::size_t>(i % 97), 'a'), -i);
    }
    doc += "], \"long\": \"" + std::string(200000, 'q') + "\\\"\xe2\x82\xac\"}";
    return doc;
}

TEST(JsonFile, ReadsAFileAsItsTextReads) {
    test::TempDir dir;
    const std::string text = long_document();
    auto file = dir.write("doc.json", text);
    auto doc = parse_file(file, text.size());
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_TRUE(same(doc->value(), *parse_value(text)));
    EXPECT_EQ(doc->value()["long"].get_ref<const std::string&>().size(), 200000u + 4);

    // One byte past the cap counts as damaged, without a byte read.
    auto over = parse_file(file, text.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), fmt::format("malformed data: file larger than {} bytes", text.size() - 1));
    // Something other than a regular file cannot be read.
    std::filesystem::create_symlink(file, dir / "link.json");
    auto link = parse_file(dir / "link.json", text.size());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind(), AppError::Kind::io);
}

TEST(JsonFile, FailuresNameTheirPlaceAsInTheText) {
    test::TempDir dir;
    const std::string good = long_document();
    const std::string rows[] = {
        good.substr(0, good.size() - 1),  // cut short
        good.substr(0, 150000) + "\x01" + good.substr(150001),  // a control byte deep inside
        good + "\n\n x",  // text after the value
        good.substr(0, 99999) + "\xff" + good.substr(100000),  // not UTF-8
    };
    for (const auto& text : rows) {
        SCOPED_TRACE(text.size());
        auto file = dir.write("bad.json", text);
        auto from_file = parse_file(file, text.size());
        auto from_text = parse(text);
        ASSERT_FALSE(from_file);
        ASSERT_FALSE(from_text);
        EXPECT_EQ(from_file.error(), from_text.error());
    }
    // A reader's failure is placed as in the text too.
    auto file = dir.write("rec.json", "[1,\n" + std::string(100000, ' ') + "\n {\"big\": -1}]");
    auto r = read_file<std::vector<Rec>>(file, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "malformed data: invalid type: integer `1`, expected struct Rec at line 1 column 2");
    file = dir.write("rec.json", "[\n" + std::string(100000, ' ') + "\n {\"big\": -1}]");
    r = read_file<std::vector<Rec>>(file, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "malformed data: invalid value: integer `-1`, expected u64 at line 3 column 11");
}

// What a reader takes out of a file's tree it takes only there: a tree read from a text in
// memory stays whole after a file was read, and a record read under another name of a key
// reads from a file too.
TEST(JsonFile, ReadersTakeFromTheFilesTreeAlone) {
    test::TempDir dir;
    auto file = dir.write("rec.json", R"({"big": 1, "note": "kept", "env": {"A": "x"}, "inner": {"name": "n"}})");
    auto r = read_file<Rec>(file, 1 << 20);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->note, "kept");
    EXPECT_EQ(r->env.at("A"), "x");
    EXPECT_EQ(r->inner->name, "n");
    const Value tree = *parse(R"({"note": "stays", "any": [1]})");
    EXPECT_EQ(decode<std::string>(tree["note"]).value(), "stays");
    EXPECT_EQ(decode<Value>(tree["any"]).value(), Value::array({1}));
    EXPECT_EQ(write(tree), R"({"note":"stays","any":[1]})");
    EXPECT_EQ(read_file<Aliased>(dir.write("aliased.json", R"({"m": 3})"), 1 << 20)->n, 3u);
}

}  // namespace
}  // namespace qelm::json
