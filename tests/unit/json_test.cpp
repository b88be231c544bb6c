#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "support/run_process.hpp"
#include "support/sanitized.hpp"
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

TEST(JsonParse, ADocumentOf128LevelsReadsAndOneOf129IsRefused) {
    test::TempDir dir;
    for (const bool objects : {false, true}) {
        for (const int levels : {128, 129}) {
            SCOPED_TRACE(::testing::Message() << levels << (objects ? " objects" : " arrays"));
            std::string text;
            for (int i = 0; i < levels; ++i) text += objects ? R"({"a": )" : "[";
            text += "1";
            for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
            auto from_text = parse_value(text);
            auto from_file = parse_file(dir.write("deep.json", text), text.size());
            if (levels == 128) {
                ASSERT_TRUE(from_text) << from_text.error();
                ASSERT_TRUE(from_file) << from_file.error().display();
                EXPECT_TRUE(same(from_file->value(), *from_text));
            } else {
                ASSERT_FALSE(from_text);
                EXPECT_EQ(from_text.error(), "recursion limit exceeded");
                ASSERT_FALSE(from_file);
                EXPECT_EQ(from_file.error(), AppError::from_json("recursion limit exceeded"));
            }
        }
    }
}

// Sets how much of a file the reader takes at a time, for as long as it lives.
class Pieces {
public:
    explicit Pieces(std::size_t bytes) : before_(std::exchange(test_seam::piece_bytes, bytes)) {}
    ~Pieces() { test_seam::piece_bytes = before_; }
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

private:
    std::size_t before_;
};

// A file read in pieces reads as its text does: the same value, or the same failure at the same
// place.
void expect_file_reads_as_text(const std::filesystem::path& file, const std::string& text) {
    auto from_file = parse_file(file, text.size());
    auto from_text = parse(text);
    ASSERT_EQ(from_file.has_value(), from_text.has_value())
        << (from_file ? from_text.error().display() : from_file.error().display());
    if (from_text) EXPECT_TRUE(same(from_file->value(), *from_text)) << write(from_file->value());
    else EXPECT_EQ(from_file.error(), from_text.error());
}

// Each character and escape, and each number and literal, begins at every place from a few bytes
// before a piece's end to just after it, in a key and in a value: the reader never takes a piece's
// end for the end of what it reads.
TEST(JsonFile, CharactersEscapesAndNumbersAcrossAPiecesEndReadAsInTheText) {
    test::TempDir dir;
    int files = 0;  // a file of its own each: a file emptied and written again waits for the disk
    const std::string_view in_texts[] = {
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\\\"", "\\\\", "\\n",
    };
    const std::string_view values[] = {"-12.5e-3", "18446744073709551615", "true", "false", "null", "\"\"", "[]", "{}"};
    for (const std::size_t piece : {std::size_t{5}, std::size_t{64} << 10}) {
        Pieces pieces(piece);
        for (std::size_t start = std::max<std::size_t>(2, piece - std::min<std::size_t>(piece, 9)); start <= piece + 1;
             ++start) {
            for (const std::string_view item : in_texts) {
                SCOPED_TRACE(::testing::Message() << "piece " << piece << ", " << item << " at " << start);
                // The item begins at `start`, in a value, and as far past the end of a later piece
                // in a key.
                std::string text = "[\"" + std::string(start - 2, 'a') + std::string(item) + "z\", {\"";
                std::size_t at = start;
                while (at < text.size()) at += piece;
                text += std::string(at - text.size(), 'b') + std::string(item) + "\": 1}]";
                expect_file_reads_as_text(dir.write(fmt::format("pieces-{}.json", ++files), text), text);
                if (HasFailure()) return;
            }
            for (const std::string_view item : values) {
                SCOPED_TRACE(::testing::Message() << "piece " << piece << ", " << item << " at " << start);
                std::string text = "[" + std::string(start - 1, ' ') + std::string(item) + ", 1]";
                expect_file_reads_as_text(dir.write(fmt::format("pieces-{}.json", ++files), text), text);
                if (HasFailure()) return;
            }
        }
    }
}

// A value of at most `depth` more levels, of every kind the reader knows, with texts of every
// kind of character and escape.
std::string random_document(std::mt19937& random, int depth) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto text = [&] {
        static constexpr std::string_view parts[] =
            {"a",    "Z",    " ",   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\u00e9", "\\ud83d\\ude00",
             "\\\"", "\\\\", "\\/", "\\n",      "\\t"};
        std::string s = "\"";
        for (std::size_t n = pick(8); n > 0; --n) s += parts[pick(std::size(parts))];
        return s + "\"";
    };
    switch (depth > 0 ? pick(7) : 2 + pick(5)) {
        case 0: {
            std::string s = "[";
            for (std::size_t n = pick(5); n > 0; --n) s += random_document(random, depth - 1) + (n > 1 ? ", " : "");
            return s + "]";
        }
        case 1: {
            std::string s = "{";
            for (std::size_t n = pick(5); n > 0; --n)
                s += text() + ": " + random_document(random, depth - 1) + (n > 1 ? ",\n " : "");
            return s + "}";
        }
        case 2: return text();
        case 3: {
            static constexpr std::string_view numbers[] = {"0",
                                                           "-0",
                                                           "7",
                                                           "-123",
                                                           "1.5",
                                                           "2e10",
                                                           "-3.25E-2",
                                                           "18446744073709551615",
                                                           "-9223372036854775808",
                                                           "123456789012345678901234567890"};
            return std::string(numbers[pick(std::size(numbers))]);
        }
        case 4: return "true";
        case 5: return "false";
        default: return "null";
    }
}

// Many documents, random and then changed in a byte or two, each read from a file in pieces of
// several sizes as it reads as a text.
TEST(JsonFile, RandomDocumentsReadInPiecesOfAnySizeAsTheirTexts) {
    test::TempDir dir;
    std::mt19937 random(17);
    const std::string alphabet = std::string("{}[]:,\"\\ \n-.e0u") + "\x80\xbf\xc3\xe2\xf0\xff";
    for (int round = 0; round < 1200; ++round) {
        std::string text = random_document(random, 3);
        for (int changes = static_cast<int>(random() % 3); changes > 0; --changes) {
            const std::size_t at = random() % (text.size() + 1);
            const char byte = alphabet[random() % alphabet.size()];
            if (random() % 2) text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
            else if (at < text.size()) text[at] = byte;
        }
        SCOPED_TRACE(testing::PrintToString(text));
        // A file of its own each: a file emptied and written again waits for the disk on ext4.
        const auto file = dir.write(fmt::format("random-{}.json", round), text);
        for (const std::size_t piece : {1, 2, 3, 7, 64 << 10}) {
            Pieces pieces(piece);
            expect_file_reads_as_text(file, text);
            if (HasFailure()) return;
        }
    }
}

// ---- what a reading holds --------------------------------------------------

// A document of `n` records, all of one shape: `head`, the records apart by `separator`, `tail`.
struct Shape {
    const char* name;
    std::string_view head, record, separator, tail;

    std::string document(std::size_t n) const {
        std::string out(head);
        out.reserve(head.size() + n * (record.size() + separator.size()) + tail.size());
        if (separator.empty() && record.size() == 1) {
            out.append(n, record[0]);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out += separator;
                out += record;
            }
        }
        out += tail;
        return out;
    }
    // The record a failure placed at `column` stands in (line 1), where every document of more
    // records fails there too: not so for a text, which the reader measures ahead.
    std::optional<std::size_t> record_at(std::size_t column) const {
        if (separator.empty() || column <= head.size()) return std::nullopt;
        return (column - 1 - head.size()) / (record.size() + separator.size());
    }
};

const Shape shapes[] = {
    {"one long text", R"({"text": ")", "q", "", R"("})"},
    {"many small records", R"({"records": [)", R"({"id":"r","n":1})", ",", "]}"},
    {"many empty objects", "[", "{}", ",", "]"},
    {"many empty arrays", R"({"x": [)", "[]", ",", "]}"},
    {"many small numbers", "[", "0", ",", "]"},
    {"many short texts", "[", R"("ab")", ",", "]"},
    {"many members", "{", R"("k":0)", ",", "}"},
    {"one long fraction", "[0.", "1", "", "]"},
};

// The column a failure on the first line names.
std::size_t column_of(std::string_view error) {
    const auto at = error.rfind(" column ");
    return at == error.npos ? 0 : std::stoul(std::string(error.substr(at + 8)));
}

// The most records of `shape` whose document still reads: doubling the count until one is
// refused, then halving the range; where the budget ran out in a record, every document holding
// that record is refused, and the one without it is tried next.
std::size_t most_that_read(const Shape& shape) {
    std::size_t low = 0;  // a count that reads
    std::optional<std::size_t> high;  // one that is refused
    std::size_t next = 0;  // a count to try next, where the budget ran out in a record; 0 for none
    while (!high || *high - low > 1) {
        std::size_t n = high ? low + (*high - low) / 2 : std::max<std::size_t>(1024, 2 * low);
        if (next > low && (!high || next < *high)) n = next;
        next = 0;
        if (n > max_tree_bytes) {
            ADD_FAILURE() << "a document of " << n << " records reads";  // no record takes less than a byte
            return 0;
        }
        auto r = parse_value(shape.document(n));
        if (r) {
            low = n;
            continue;
        }
        high = n;
        if (auto at = shape.record_at(column_of(r.error())); at && *at < *high) {
            high = *at + 1;
            next = *at;
        }
    }
    return low;
}

// A value's footprint is what a writer goes by to store no more than its reader takes back: its
// text is the pretty text's length, and its tree never less than a reading of that text takes, so
// a document of one record past the most that reads is past the budget, nor far more, so the most
// that reads is within twice it.
void footprint_past_the_most_that_reads(const Value& within, const Value& past) {
    EXPECT_EQ(footprint(within).text, write_pretty(within).size());
    EXPECT_LE(footprint(within).tree, 2 * max_tree_bytes);
    EXPECT_GT(footprint(past).tree, max_tree_bytes);
}

// What the reader holds for its own work beside the tree's budget.
constexpr std::uint64_t reader_work_space = 512 << 10;

struct Held {
    std::string what;  // "read" or "damaged"
    std::uint64_t most = 0;  // bytes
};

// What reading `file` in a process of its own held from the allocator at most: read in pieces,
// or as a text held whole (`as_text`).
Held read_tree(const std::filesystem::path& file, bool as_text) {
    std::vector<std::string> args = {QELM_READ_TREE, file.string()};
    if (as_text) args.insert(args.begin() + 1, "--text");
    auto run = test::run_process(args, {});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    Held h;
    std::istringstream(run.out) >> h.what >> h.most;
    return h;
}

// Whatever the shape, the document of one record more than the most that reads is refused: as a
// text (an answer) as too large, as a file (a stored document) as damaged, at the same place. The
// allocator itself shows what a reading held at once, its tree let go of too, from a file and
// from a text: never more than the budget (and the reader's own few hundred KiB of work space),
// and at least half of it before the budget refuses a document. A writer, which goes by a value's
// footprint, finds the one past over the budget too (see `footprint_past_the_most_that_reads`).
TEST(JsonBudget, ADocumentOneRecordPastTheBudgetIsRefusedWhateverItsShape) {
    test::TempDir dir;
    std::vector<std::pair<std::string, Held>> held;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::size_t n = most_that_read(shape);
        ASSERT_GT(n, 0u);
        const std::string within = shape.document(n), past = shape.document(n + 1);
        auto read_within = parse_value(within);
        ASSERT_TRUE(read_within);
        // Written back as a short number; one member, its key repeated, once read.
        if (shape.name != std::string_view("one long fraction") && shape.name != std::string_view("many members")) {
            // With one record more, put in by hand, as no reading takes it.
            Value one_more = *read_within;
            Value& records = one_more.is_array() ? one_more : one_more.begin().value();
            if (records.is_string()) records.get_ref<std::string&>() += shape.record;
            else records.push_back(parse_value(shape.record).value());
            footprint_past_the_most_that_reads(*read_within, one_more);
        }
        auto refused = parse_value(past);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(too_large(refused.error())) << refused.error();
        EXPECT_TRUE(refused.error().starts_with(
            fmt::format("document larger than {} bytes in memory at line 1 column ", max_tree_bytes)))
            << refused.error();

        const auto within_file = dir.write(std::string(shape.name) + ".json", within);
        const auto past_file = dir.write(std::string(shape.name) + " past.json", past);
        auto read = parse_file(within_file, within.size());
        EXPECT_TRUE(read) << read.error().display();
        auto damaged = parse_file(past_file, past.size());
        ASSERT_FALSE(damaged);
        EXPECT_EQ(damaged.error(), AppError::from_json(refused.error()));

        for (const bool as_text : {false, true}) {
            const std::string how = as_text ? " as a text" : " from a file";
            held.emplace_back(std::string(shape.name) + how + ", within", read_tree(within_file, as_text));
            held.emplace_back(std::string(shape.name) + how + ", one record past", read_tree(past_file, as_text));
            EXPECT_EQ(held[held.size() - 2].second.what, "read");
            EXPECT_EQ(held.back().second.what, "damaged");
        }
    }
    QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS();
    for (const auto& [what, h] : held) {
        SCOPED_TRACE(what);
        EXPECT_LE(h.most, max_tree_bytes + reader_work_space);
        if (what.ends_with("within")) {
            EXPECT_GE(h.most, max_tree_bytes / 2);
        }
    }
}

// A number whose digits alone pass the budget is refused as it is read, before they are held: a
// fraction, and a whole number too long for 64 bits, which would only overflow once held whole.
TEST(JsonBudget, ANumberLongerThanTheBudgetIsRefusedBeforeItsDigitsAreHeld) {
    test::TempDir dir;
    const std::size_t digits = max_tree_bytes + (4 << 20);
    const std::pair<const char*, std::string> rows[] = {
        {"a fraction", "[0." + std::string(digits, '1') + "]"},
        {"a whole number", "[" + std::string(digits, '1') + "]"},
    };
    std::vector<std::pair<std::string, Held>> held;
    for (const auto& [what, text] : rows) {
        SCOPED_TRACE(what);
        auto refused = parse_value(text);
        EXPECT_FALSE(refused) << "it reads";
        if (refused) continue;
        EXPECT_TRUE(too_large(refused.error())) << refused.error();
        const auto file = dir.write(std::string(what) + ".json", text);
        auto damaged = parse_file(file, text.size());
        EXPECT_FALSE(damaged) << "it reads";
        if (damaged) continue;
        EXPECT_EQ(damaged.error(), AppError::from_json(refused.error()));
        for (const bool as_text : {false, true}) {
            held.emplace_back(std::string(what) + (as_text ? " as a text" : " from a file"), read_tree(file, as_text));
            EXPECT_EQ(held.back().second.what, "damaged");
        }
    }
    QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS();
    for (const auto& [what, h] : held) {
        SCOPED_TRACE(what);
        EXPECT_LE(h.most, max_tree_bytes + reader_work_space);
    }
}

// A value's footprint bounds what a reading of its pretty text takes, for an object of many
// members (which the shapes above, their key repeated, never make) as for the others; its text is
// that text's length, at least for a text that is not UTF-8.
TEST(JsonBudget, AFootprintIsNeverLessThanAReadingTakesNorFarMore) {
    {
        SCOPED_TRACE("many distinct members");
        auto members = [](std::size_t n) {
            std::string text = "{";
            for (std::size_t i = 0; i < n; ++i) text += fmt::format(R"({}"k{}":0)", i ? "," : "", i);
            return text + "}";
        };
        std::size_t low = 1024, high = 2048;
        while (parse_value(members(high))) low = high, high *= 2;
        while (high - low > 1) {
            const std::size_t n = low + (high - low) / 2;
            (parse_value(members(n)) ? low : high) = n;
        }
        const Value within = parse_value(members(low)).value();
        Value past = within;
        past[fmt::format("k{}", low)] = 0;
        footprint_past_the_most_that_reads(within, past);
    }
    const std::pair<const char*, std::string> texts[] = {
        {"plain", "plain text"},
        {"escaped", "a \"quote\", a \\ and\n\t\b\f\r, \x01 and \x1f"},
        {"UTF-8", "\u00e9t\u00e9 \u00fcber \U0001F600"},
        {"not UTF-8", "bad \xff\xfe bytes \xc3"},
    };
    for (const auto& [what, text] : texts) {
        SCOPED_TRACE(what);
        Value v = Value::object();
        v["key " + text] = Value::array({text, Value::object({{text, nullptr}}), -12, true, false, Value::array()});
        const Value nested = Value::array({Value::array({v, 18446744073709551615ull})});
        for (const Value* at : std::initializer_list<const Value*>{&v, &nested}) {
            if (std::string_view(what) == "not UTF-8") EXPECT_GE(footprint(*at).text, write_pretty(*at).size());
            else EXPECT_EQ(footprint(*at).text, write_pretty(*at).size());
        }
        EXPECT_EQ(footprint(nested).nesting, 5u);
    }
}

// Documents of the shapes Mojang publishes read within the budget at several times their real
// sizes (about 5,000 objects in an asset index, 800 versions in the version manifest, 1,000 files
// in a Java runtime's manifest), which take about four times their bytes in memory.
TEST(JsonBudget, RealDocumentsReadWellWithinIt) {
    std::string assets = "{\"objects\": {";
    for (int i = 0; i < 20000; ++i)
        assets += fmt::format(R"({}"minecraft/sounds/block/stone/hit{}.ogg": {{"hash": "{:040x}", "size": {}}})",
                              i ? ", " : "", i, i * 7919, 1000 + i);
    assets += "}}";
    std::string versions = R"({"latest": {"release": "1.21.4", "snapshot": "25w02a"}, "versions": [)";
    for (int i = 0; i < 8000; ++i)
        versions += fmt::format(
            R"({}{{"id": "1.{}.{}", "type": "release", "url": "https://piston-meta.mojang.com/v1/packages/{:040x}/1.{}.json",)"
            R"( "time": "2024-12-03T10:12:57+00:00", "releaseTime": "2024-12-03T10:12:57+00:00", "sha1": "{:040x}",)"
            R"( "complianceLevel": 1}})",
            i ? ", " : "", i / 10, i % 10, i, i, i * 31);
    versions += "]}";
    std::string runtime = "{\"files\": {";
    for (int i = 0; i < 10000; ++i) {
        if (i % 10 == 0)
            runtime += fmt::format(R"({}"legal/java.module{}": {{"type": "directory"}})", i ? ", " : "", i);
        else
            runtime += fmt::format(
                R"(, "lib/module{}/file{}.so": {{"downloads": {{"lzma": {{"sha1": "{:040x}", "size": {},)"
                R"( "url": "https://piston-data.mojang.com/v1/objects/{:040x}/file{}.so"}}, "raw": {{"sha1": "{:040x}",)"
                R"( "size": {}, "url": "https://piston-data.mojang.com/v1/objects/{:040x}/file{}.so"}}}},)"
                R"( "executable": false, "type": "file"}})",
                i / 10, i, i * 3, 1000 + i, i * 3, i, i * 5, 4000 + i, i * 5, i);
    }
    runtime += "}}";
    for (const auto& [what, text] : {std::pair{"asset index", &assets}, std::pair{"version manifest", &versions},
                                     std::pair{"runtime manifest", &runtime}}) {
        SCOPED_TRACE(::testing::Message() << what << " of " << (text->size() >> 10) << " KiB");
        auto v = parse_value(*text);
        EXPECT_TRUE(v) << v.error();
    }
}

}  // namespace
}  // namespace qelm::json
