// The configuration parser, the default file and the handle lifecycle.
#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "config_internal.h"
#include "test_support.h"

namespace {

using ostrel::test::capture;
using ostrel::test::ConfigPtr;
using ostrel::test::dump;
using ostrel::test::Output;
using ostrel::test::parse_text;
using ostrel::test::ScopedEnv;
using ostrel::test::stream_of;
using ostrel::test::TempDir;

// Runs configuration text through the parser and compares the outcome, either the tree written out
// as text or the exact message on stderr. Syntax is covered mainly by one table that goes through
// parse_text and dump, and the tokenizer is also driven alone over a hand-built parser. Further
// tests nest containers a million deep, locate the default file and look at an empty handle. The
// default-file tests change process-wide state, the environment and once the working directory,
// which has to be put back before the next test.
struct ParseCase {
    const char *label;
    std::string input;
    std::string tree;    // the dump of the result when `error` is empty
    std::string error;   // the exact message on stderr, else empty
};

// The longest token that fits in 256 bytes, since the terminating zero takes the last one. k256 is
// one character too long.
const std::string k255(255, 'w');
const std::string k256(256, 'w');

const std::vector<ParseCase> kParseCases = {
    {"empty file", "", "", ""},
    {"comments and blanks only", "  # note\n\t\r\n# last", "", ""},
    {"statements and containers",
     R"(a = 1; b { s = "x y"; d = [1, 2, 3,]; e = []; })",
     R"(a["1"] b{s["x y"] d["1","2","3"] e[]})", ""},
    {"scalar equals one-element array", "k = 5; k = [5];", R"(k["5"] k["5"])", ""},
    {"duplicates kept in order", "x = 1; x = 2;", R"(x["1"] x["2"])", ""},
    {"no blanks needed", "a=b;c{d=e;}f=[g,h];", R"(a["b"] c{d["e"]} f["g","h"])", ""},
    {"nested containers", "a { b { c = 1; } d = 2; } e { }", R"(a{b{c["1"]} d["2"]} e{})", ""},
    {"key characters", "1a-b.c_D = -1.5e3;", R"(1a-b.c_D["-1.5e3"])", ""},
    {"escaped quotes kept", R"(k = "say \"hi\"";)", R"(k["say \"hi\""])", ""},
    {"backslash pair still escapes", R"(k = "a\\" b";)", R"(k["a\\" b"])", ""},
    {"paren groups dropped", "k = (unit) 5; m = () 6; n = (deg) [1, 2];",
     R"(k["5"] m["6"] n["1","2"])", ""},
    {"paren group without escapes", R"(k = (a "b" \ [ {) 5;)", R"(k["5"])", ""},
    {"white space in strings", "k = \"a\tb\r\nc\";", R"(k["a b  c"])", ""},
    {"carriage-return line ends", "a = 1;\r\nb = 2;\r\n", R"(a["1"] b["2"])", ""},
    {"comments anywhere", "a = 1; # x = 2;\nb = [1, # 2,\n 3];", R"(a["1"] b["1","3"])", ""},
    {"non-printable bytes in comments", "k = 1; # \xc3\xa9\x01\x7f\n", R"(k["1"])", ""},
    {"255-character word", "k = " + k255 + ";", "k[\"" + k255 + "\"]", ""},
    {"255-character string", "k = \"" + k255 + "\";", "k[\"" + k255 + "\"]", ""},
    {"255-character group", "k = (" + k255 + ") 1;", R"(k["1"])", ""},

    {"semicolon after container", "b { } ;", "", "t.cfg:1 Error: unexpected token \";\"\n"},
    {"quoted key", R"("a" = 1;)", "", "t.cfg:1 Error: unexpected token \"a\"\n"},
    {"two keys", "a b = 1;", "", "t.cfg:1 Error: unexpected token \"b\"\n"},
    {"key and semicolon", "a;", "", "t.cfg:1 Error: unexpected token \";\"\n"},
    {"assignment without key", "= 1;", "", "t.cfg:1 Error: unexpected token \"=\"\n"},
    {"stray closing brace", "a = 1;\nb = 2;\n}", "", "t.cfg:3 Error: unexpected token \"}\"\n"},
    {"unclosed container", "a { b = 1;", "", "t.cfg:1 Error: unexpected token \"EOF\"\n"},
    {"missing semicolon at end", "k = 1", "",
     "t.cfg:1 Error: unexpected token \"EOF\", expected semicolon\n"},
    {"array without semicolon", "k = [1, 2] m = 3;", "",
     "t.cfg:1 Error: unexpected token \"m\", expected semicolon\n"},
    {"second paren group", "k = (a) (b) 5;", "",
     "t.cfg:1 Error: unexpected token \"b\", expected right-hand side\n"},
    {"container after equals", "k = { a = 1; }", "",
     "t.cfg:1 Error: unexpected token \"{\", expected right-hand side\n"},
    {"comma without value", "k = [,];", "",
     "t.cfg:1 Error: unexpected token \",\", expected value or end of array\n"},
    {"double comma", "k = [1,,2];", "",
     "t.cfg:1 Error: unexpected token \",\", expected value or end of array\n"},
    {"missing comma", "k = [1 2];", "",
     "t.cfg:1 Error: unexpected token \"2\", expected comma or end of array\n"},
    {"unclosed array", "k = [1, 2", "",
     "t.cfg:1 Error: unexpected token \"EOF\", expected comma or end of array\n"},
    {"leading plus", "k = +5;", "", "t.cfg:1 Error: Unexpected character \"+\"\n"},
    {"exponent plus", "k = 1e+5;", "", "t.cfg:1 Error: Unexpected character \"+\"\n"},
    {"line feed ending a word counts", "x = 1;\ny = 2;\na = 1 2\n", "",
     "t.cfg:4 Error: unexpected token \"2\", expected semicolon\n"},
    {"line feed in a string counts", "k = \"a\nb\";\nm = 1 2;", "",
     "t.cfg:3 Error: unexpected token \"2\", expected semicolon\n"},
    {"byte 0xc3", "k = \xc3;", "", "t.cfg:1 Error: Non-printable character 0xc3\n"},
    {"byte 0", std::string("k = 1;\0", 7), "", "t.cfg:1 Error: Non-printable character 0x00\n"},
    {"byte 0x7f in a string", "k = \"a\x7f\";", "",
     "t.cfg:1 Error: Non-printable character 0x7f\n"},
    {"256-character word", "k = " + k256 + ";", "",
     "t.cfg:1 Error: Token is too large for buffer (256 bytes)\n"},
    {"256-character string", "k = \"" + k256 + "\";", "",
     "t.cfg:1 Error: Token is too large for buffer (256 bytes)\n"},
    {"256-character group", "k = (" + k256 + ") 1;", "",
     "t.cfg:1 Error: Token is too large for buffer (256 bytes)\n"},
    {"unterminated string", "k = \"abc", "",
     "t.cfg:1 Error: Expected '\"' but got end-of-file\n"},
    {"string cannot end with a backslash", R"(k = "a\";)", "",
     "t.cfg:1 Error: Expected '\"' but got end-of-file\n"},
    {"comment inside a string", "k = \"a#b\";\n", "",
     "t.cfg:2 Error: Expected '\"' but got end-of-file\n"},
    {"unterminated group", "k = (abc", "", "t.cfg:1 Error: Expected ')' but got end-of-file\n"},
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

// Success needs a handle and silent stderr; failure needs a null handle and the message to the
// last character, with nothing after it.
TEST_P(ParseTable, GivesTreeOrExactMessage) {
    const ParseCase &c = GetParam();
    std::string errors;
    ConfigPtr config = parse_text(c.input, &errors);
    EXPECT_EQ(errors, c.error);
    if (c.error.empty()) {
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(dump(config.get()), c.tree);
    } else {
        EXPECT_EQ(config, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Config, ParseTable, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "empty file" becomes empty_file. The names must also be unique, so
                             // two labels may not differ in punctuation alone.
                             std::string name;
                             for (const char *p = info.param.label; *p != '\0'; ++p) {
                                 // isalnum is undefined for negative values, which a plain char
                                 // can hold, hence the cast.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(ConfigParse, LocationPrefixUsesTheNameAfterItsLastSlash) {
    for (const auto &[name, prefix] : std::vector<std::pair<const char *, std::string>>{
             {"/etc/vehicle/wz4.cfg", "wz4.cfg:12 "}, {"plain.cfg", "plain.cfg:12 "}}) {
        std::string errors;
        EXPECT_EQ(parse_text(std::string(11, '\n') + "a = 1 }", &errors, name), nullptr);
        EXPECT_EQ(errors, prefix + "Error: unexpected token \"}\", expected semicolon\n");
    }
}

// The text before the stream position would be a syntax error, so success shows that the parser
// does not rewind. It starts at offset 15, reads to the end at 21 and leaves the stream open for
// the caller to close.
TEST(ConfigParse, ReadsFromTheStreamPositionToItsEnd) {
    const std::string text = "not { a config\nk = 1;";
    FILE *file = stream_of(text);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, static_cast<long>(text.find('k')), SEEK_SET), 0);
    ConfigPtr config(config_parse_file(file, "t.cfg"));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(dump(config.get()), R"(k["1"])");
    EXPECT_EQ(std::ftell(file), static_cast<long>(text.size()));
    std::fclose(file);
}

// Stands in for the setup done by config_parse_file. The braces leave no field indeterminate, and
// the stream still belongs to the caller.
_Parser parser_over(FILE *file) {
    _Parser parser{};
    parser.file_name = "t.cfg";
    parser.file = file;
    return parser;
}

// Quotes and parentheses are stripped from the text, so only the kind tells a string, a group and
// a word apart. The end of input is listed twice because a further call there must give the same
// token again.
TEST(ConfigTokens, KindsAndTextsInOrder) {
    FILE *file = stream_of(R"(;=[]{},"s t"(g h) w-1.x)");
    ASSERT_NE(file, nullptr);
    _Parser parser = parser_over(file);
    const std::vector<std::pair<ConfigToken, std::string>> expected = {
        {TOKEN_SEMICOLON, ";"},     {TOKEN_EQUALS, "="},         {TOKEN_OPEN_BRACKET, "["},
        {TOKEN_CLOSE_BRACKET, "]"}, {TOKEN_OPEN_BRACE, "{"},     {TOKEN_CLOSE_BRACE, "}"},
        {TOKEN_COMMA, ","},         {TOKEN_STRING, "s t"},       {TOKEN_PAREN_GROUP, "g h"},
        {TOKEN_WORD, "w-1.x"},      {TOKEN_END_OF_FILE, "EOF"}, {TOKEN_END_OF_FILE, "EOF"}};
    for (const auto &[kind, text] : expected) {
        // Starts from a kind that is not in the list, so a call that sets nothing is caught.
        ConfigToken got = TOKEN_NONE;
        char buffer[256];
        ASSERT_EQ(get_token(&parser, &got, buffer, sizeof buffer), 0);
        EXPECT_EQ(got, kind);
        EXPECT_EQ(buffer, text);
    }
    EXPECT_EQ(TOKEN_END_OF_FILE, 11);
    std::fclose(file);
}

// The size counts the terminating zero. "EOF" needs four bytes even for empty input, so a size of
// 3 is refused outright, with no file and line in the message. At size 4, "abc" fits exactly and
// "abcd" is one character too long.
TEST(ConfigTokens, BufferSizeLimits) {
    struct Row {
        const char *input;
        int size;
        int result;
        std::string text_or_error;
    };
    for (const Row &row : std::vector<Row>{
             {"abc", 3, -1, "Error: not enough space to store token\n"},
             {"", 4, 0, "EOF"},
             {"abc", 4, 0, "abc"},
             {"abcd", 4, -1, "t.cfg:1 Error: Token is too large for buffer (4 bytes)\n"},
         }) {
        FILE *file = stream_of(row.input);
        ASSERT_NE(file, nullptr);
        _Parser parser = parser_over(file);
        ConfigToken kind;
        std::vector<char> buffer(static_cast<size_t>(row.size), 'x');
        int result = 0;
        const Output output =
            capture([&] { result = get_token(&parser, &kind, buffer.data(), row.size); });
        EXPECT_EQ(result, row.result) << row.input << " in " << row.size;
        EXPECT_EQ(result == 0 ? std::string(buffer.data()) : output.err, row.text_or_error);
        std::fclose(file);
    }
}

// Nested containers a { a { ... v = 1; } } of the given depth, preceded by
// a top-level key, and the path of v.
struct DeepText {
    std::string text;
    std::string path;
};

DeepText deep_text(int depth, bool closed) {
    DeepText deep;
    deep.text = "top = 7;\n";
    // Each level takes two characters to open and one to close, and the fixed statements take 13.
    deep.text.reserve(static_cast<size_t>(depth) * 3 + 16);
    deep.path.reserve(static_cast<size_t>(depth) * 2 + 2);
    for (int i = 0; i < depth; ++i) {
        deep.text += "a{";
        deep.path += "a.";
    }
    deep.text += "v=1;";
    deep.path += 'v';
    if (closed) deep.text.append(static_cast<size_t>(depth), '}');
    return deep;
}

// Code that recursed once per level would need a million stack frames, far more than a usual stack
// holds, so parsing, lookup and release have to manage without that.
constexpr int kDeep = 1000000;

TEST(ConfigDeep, MillionNestedContainersParseQueryAndFree) {
    const DeepText deep = deep_text(kDeep, true);
    ConfigPtr config = parse_text(deep.text);
    ASSERT_NE(config, nullptr);
    int depth = 0;
    // The root's first child is top, so its sibling is the outermost a. The loop then follows
    // first children down to v, which is not a container.
    const ConfigElement *element = config->root->first_child->next_sibling;
    for (; element->kind == ELEMENT_CONTAINER; element = element->first_child) ++depth;
    EXPECT_EQ(depth, kDeep);
    EXPECT_STREQ(element->name, "v");

    int value = 0;
    EXPECT_EQ(config_get_int(config.get(), deep.path.c_str(), &value), 0);
    EXPECT_EQ(value, 1);
    // The innermost container has no top, so the lookup falls back through the enclosing
    // containers to the root and finds 7. Changing the last letter afterwards gives tox, which
    // exists at no level.
    std::string inherited = deep.path;
    inherited.replace(inherited.size() - 1, 1, "top");
    EXPECT_EQ(config_get_int(config.get(), inherited.c_str(), &value), 0);
    EXPECT_EQ(value, 7);
    inherited.back() = 'x';
    EXPECT_EQ(config_has_key(config.get(), inherited.c_str()), 0);
}

TEST(ConfigDeep, MillionUnclosedContainersFailAndFree) {
    std::string errors;
    EXPECT_EQ(parse_text(deep_text(kDeep, false).text, &errors), nullptr);
    EXPECT_EQ(errors, "t.cfg:2 Error: unexpected token \"EOF\"\n");
}

// The length includes the terminating zero: "../wz4.cfg" has 10 characters and needs 11, and the
// 20-character path needs 21. A variable that is set but empty still counts as set, so it gives an
// empty path, which takes one byte, and not the fallback.
TEST(ConfigDefaultSource, PathFromEnvironmentOrFallback) {
    struct Row {
        std::optional<std::string> env;
        uint32_t length;
        int result;
        std::string path;
    };
    for (const Row &row : std::vector<Row>{
             {std::nullopt, 11, 0, "../wz4.cfg"},
             {std::nullopt, 10, -1, ""},
             {std::nullopt, 4096, 0, "../wz4.cfg"},
             {"/opt/car/vehicle.cfg", 21, 0, "/opt/car/vehicle.cfg"},
             {"/opt/car/vehicle.cfg", 20, -1, ""},
             {"", 1, 0, ""},
             {"", 0, -1, ""},
         }) {
        ScopedEnv env("QRV_CONFIG_PATH", row.env);
        // One byte more than the length passed on, so that a failing call is also caught writing
        // just past its limit, even when that limit is 0.
        std::vector<char> buffer(row.length + 1, '#');
        EXPECT_EQ(config_get_default_src(buffer.data(), row.length), row.result)
            << row.env.value_or("(unset)") << " in " << row.length;
        if (row.result == 0) {
            EXPECT_EQ(std::string(buffer.data()), row.path);
        } else {
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(row.length + 1, '#'));
        }
    }
}

TEST(ConfigDefaultFile, ParsesTheFileNamedByTheEnvironment) {
    TempDir dir;
    ScopedEnv env("QRV_CONFIG_PATH", dir.write("vehicle.cfg", "k = 1;"));
    const Output output = capture([] {
        ConfigPtr config(config_parse_default());
        // An ASSERT inside a lambda leaves only the lambda, so the stderr check below still runs.
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(dump(config.get()), R"(k["1"])");
    });
    EXPECT_EQ(output.err, "");
}

TEST(ConfigDefaultFile, ReportsSyntaxErrorsUnderTheFileName) {
    TempDir dir;
    ScopedEnv env("QRV_CONFIG_PATH", dir.write("bad.cfg", "k = 1"));
    const Output output = capture([] { EXPECT_EQ(config_parse_default(), nullptr); });
    EXPECT_EQ(output.err, "bad.cfg:1 Error: unexpected token \"EOF\", expected semicolon\n");
}

TEST(ConfigDefaultFile, FallbackIsRelativeToTheWorkingDirectory) {
    TempDir dir;
    dir.write("wz4.cfg", "fallback = yes;");
    std::filesystem::create_directory(dir.file("run"));
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.file("run"));
    ScopedEnv env("QRV_CONFIG_PATH", std::nullopt);
    ConfigPtr config(config_parse_default());
    // The working directory belongs to the whole process. It is put back before the assertion
    // below, which may leave the test early, and before the temporary directory goes out of scope.
    std::filesystem::current_path(previous);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(dump(config.get()), R"(fallback["yes"])");
}

// The report after the "failed to open" line; the module path is the one
// relative to the repository.
constexpr const char *kOpenFailureReport =
    "ERROR \\(src/config\\.cpp:[0-9]+\\):  Unable to load config file\\.\n"
    "    If this is a clean svn checkout, then you must create a\n"
    "    symbolic link to master\\.cfg from the actual config file used\\.\n"
    "    e\\.g\\.\n\n"
    "   \\$ cd qrv/software/trunk/config\n"
    "   \\$ ln -s wz4\\.cfg master\\.cfg\n\n";

// The second path has 4096 characters, one more than Linux's PATH_MAX leaves room for beside the
// terminating zero. Both paths must give the same report and appear in it in full.
TEST(ConfigDefaultFile, UnopenableOrOverlongPathReportsAndFails) {
    TempDir dir;
    for (const std::string &path : {dir.file("missing.cfg"), "/" + std::string(4095, 'p')}) {
        ScopedEnv env("QRV_CONFIG_PATH", path);
        const Output output = capture([] { EXPECT_EQ(config_parse_default(), nullptr); });
        const std::string first_line = "Error: failed to open " + path + "\n";
        // Has to stop on a mismatch, because the substr calls below throw if the output is shorter
        // than this line.
        ASSERT_EQ(output.err.substr(0, first_line.size()), first_line);
        EXPECT_TRUE(testing::internal::RE::FullMatch(output.err.substr(first_line.size()),
                                                     kOpenFailureReport))
            << output.err.substr(first_line.size());
        EXPECT_EQ(output.out, "");
    }
}

// The subkey count accepts a null key and gives 0 here, not an error value. The final call passes
// simply by returning.
TEST(ConfigLifecycle, AllocGivesAnEmptyRootAndFreeAcceptsNull) {
    ConfigPtr config(config_alloc());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->root->kind, ELEMENT_CONTAINER);
    EXPECT_EQ(config->root->first_child, nullptr);
    EXPECT_EQ(dump(config.get()), "");
    EXPECT_EQ(config_get_num_subkeys(config.get(), nullptr), 0);
    config_free(nullptr);
}

}  // namespace
