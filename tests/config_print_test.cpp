// Editing a configuration tree and printing it back.
#include "config.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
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
using ostrel::test::parsed;
using ostrel::test::TempDir;

// What config_print writes, and its result in `*result`.
std::string printed(const Config *config, int *result = nullptr) {
    // The capture is also a check: printing a well-formed tree must write nothing on standard
    // error. A test that expects a diagnostic has to call config_print itself, as
    // UnknownKindEndsItsContainer does.
    int status = 0;
    const Output output = capture([&] { status = config_print(config); });
    EXPECT_EQ(output.err, "");
    if (result != nullptr) *result = status;
    return output.out;
}

// A scalar and a one-value array look the same once printed: a = 1 comes out as a = ["1", ];. Each
// value is quoted and followed by a comma, the last one included, while an empty array prints as
// []. The parser has to accept this form, because the round-trip tests below feed it back.
TEST(ConfigPrint, FormatOfContainersAndValues) {
    const ConfigPtr config = parsed(R"(a = 1; b { s = "x y"; d = [1, 2]; e = []; })");
    int result = -1;
    EXPECT_EQ(printed(config.get(), &result),
              "a = [\"1\", ];\n"
              "b {\n"
              "    s = [\"x y\", ];\n"
              "    d = [\"1\", \"2\", ];\n"
              "    e = [];\n"
              "}\n");
    EXPECT_EQ(result, 0);
}

// The root has no name or braces of its own in the output, so a tree without children gives an
// empty text and still counts as success.
TEST(ConfigPrint, EmptyTreePrintsNothing) {
    ConfigPtr config(config_alloc());
    int result = -1;
    EXPECT_EQ(printed(config.get(), &result), "");
    EXPECT_EQ(result, 0);
}

// The element at a dotted path, found by hand: the queries hand out no
// elements.
ConfigElement *element_at(const Config *config, const std::string &path) {
    // Each round goes down one level and then scans the siblings for the next component, so the
    // first of several duplicates is found. A component that is missing leaves element null, which
    // ends the loop and becomes the result.
    ConfigElement *element = config->root;
    // The bound includes path.size() because start moves one past the separator. For "b.d" it
    // takes the values 0, 2 and 4, and 4 exceeds the size of 3, which ends the walk.
    for (size_t start = 0; element != nullptr && start <= path.size();) {
        // For the last component find returns npos. Clamping it to the size gives substr the right
        // length and keeps end + 1 from wrapping round to 0, which would start the path over.
        const size_t end = std::min(path.find('.', start), path.size());
        const std::string name = path.substr(start, end - start);
        element = element->first_child;
        while (element != nullptr && name != element->name) element = element->next_sibling;
        start = end + 1;
    }
    return element;
}

// An unknown element makes the printer drop the rest of its container, closing brace included, and
// carry on after that container in the parent. With b.d broken, e, h and the brace of b are lost
// but i is printed, and the result is still 0. Only an unknown element directly below the root,
// such as b itself, ends the whole output and gives -1.
TEST(ConfigPrint, UnknownKindEndsItsContainer) {
    struct Row {
        const char *broken;  // the element given an unknown kind
        int result;
        std::string out;
    };
    for (const Row &row : std::vector<Row>{
             {"b.d", 0, "a = [\"1\", ];\nb {\n    c = [\"2\", ];\ni = [\"7\", ];\n"},
             {"b.e.f", 0,
              "a = [\"1\", ];\nb {\n    c = [\"2\", ];\n    d = [\"3\", ];\n    e {\n"
              "    h = [\"6\", ];\n}\ni = [\"7\", ];\n"},
             {"b", -1, "a = [\"1\", ];\n"},
         }) {
        // The tree is parsed anew for each row because the altered kind stays in it.
        const ConfigPtr config =
            parsed("a = 1; b { c = 2; d = 3; e { f = 4; g = 5; } h = 6; } i = 7;");
        ConfigElement *broken = element_at(config.get(), row.broken);
        ASSERT_NE(broken, nullptr);
        broken->kind = static_cast<ConfigElementKind>(7);
        int result = 0;
        // printed() can't be used here, since it expects standard error to stay empty.
        const Output output = capture([&] { result = config_print(config.get()); });
        EXPECT_EQ(output.out, row.out) << row.broken;
        EXPECT_EQ(output.err, "Error: unknown child (7)\n") << row.broken;
        EXPECT_EQ(result, row.result) << row.broken;
    }
}

// Setters report success with 1, whereas the queries that fetch a scalar report it with 0.
// Containers missing on the way to the key are created.
TEST(ConfigSet, CreatesTheMissingPath) {
    ConfigPtr config(config_alloc());
    EXPECT_EQ(config_set_int(config.get(), "a.b.v", 5), 1);
    EXPECT_EQ(dump(config.get()), R"(a{b{v["5"]}})");
    EXPECT_EQ(printed(config.get()), "a {\n    b {\n        v = [\"5\", ];\n    }\n}\n");

    // The existing a is reused: only b and c are added, behind x, and z keeps its value and place.
    const ConfigPtr partial = parsed("a { x = 1; } z = 0;");
    EXPECT_EQ(config_set_int(partial.get(), "a.b.c", 2), 1);
    EXPECT_EQ(dump(partial.get()), R"(a{x["1"] b{c["2"]}} z["0"])");
}

// The tree keeps every value as text, so a setter fixes what later queries can see. Any nonzero
// boolean becomes "true", and a double is written with six decimals, which turns 1e-7 into
// "0.000000".
TEST(ConfigSet, StoredTextsAndWhatTheyReadBackAs) {
    struct Row {
        std::function<int(Config *)> set;
        std::string stored;
    };
    for (const Row &row : std::vector<Row>{
             {[](Config *c) { return config_set_int(c, "k", 5); }, "5"},
             {[](Config *c) { return config_set_int(c, "k", INT_MIN); }, "-2147483648"},
             {[](Config *c) { return config_set_boolean(c, "k", 7); }, "true"},
             {[](Config *c) { return config_set_boolean(c, "k", -1); }, "true"},
             {[](Config *c) { return config_set_boolean(c, "k", 0); }, "false"},
             {[](Config *c) { return config_set_double(c, "k", 0.1); }, "0.100000"},
             {[](Config *c) { return config_set_double(c, "k", 1e-7); }, "0.000000"},
             {[](Config *c) { return config_set_double(c, "k", 2.5); }, "2.500000"},
             {[](Config *c) { return config_set_double(c, "k", -0.5); }, "-0.500000"},
             {[](Config *c) { return config_set_str(c, "k", "a \"b\" c"); }, "a \"b\" c"},
             {[](Config *c) { return config_set_str(c, "k", ""); }, ""},
         }) {
        ConfigPtr config(config_alloc());
        EXPECT_EQ(row.set(config.get()), 1) << row.stored;
        EXPECT_EQ(dump(config.get()), "k[\"" + row.stored + "\"]");
    }

    // This is the longest text a finite double can give in this format, so it exercises the size
    // of whatever buffer the setter formats into. It has a sign, 309 integer digits, a point and
    // six decimals: 1 + 309 + 1 + 6 = 317 characters.
    ConfigPtr config(config_alloc());
    ASSERT_EQ(config_set_double(config.get(), "d", -DBL_MAX), 1);
    const char *longest = nullptr;
    ASSERT_EQ(config_get_str(config.get(), "d", &longest), 0);
    EXPECT_EQ(std::strlen(longest), 317u);
    EXPECT_EQ(std::string(longest).substr(0, 18), "-17976931348623157");
    // Offset 310 is just past the sign and the 309 integer digits.
    EXPECT_EQ(std::string(longest).substr(310), ".000000");

    // The stored text decides what comes back: 7 was stored as "true" and reads as 1, and 1e-7
    // reads as exactly 0. Starting tiny at 1 makes that written zero visible.
    int flag = 0;
    double tiny = 1;
    config_set_boolean(config.get(), "b", 7);
    config_set_double(config.get(), "t", 1e-7);
    EXPECT_EQ(config_get_boolean(config.get(), "b", &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(config_get_double(config.get(), "t", &tiny), 0);
    EXPECT_EQ(tiny, 0);
}

// A scalar setter overwrites the first value and leaves the others, so [1, 2, 3] becomes [9, 2, 3]
// and not a single 9. An empty array gains one value, and of two keys with the same name only the
// first is changed.
TEST(ConfigSet, ScalarSetterReplacesOnlyTheFirstValue) {
    struct Row {
        const char *text;
        std::string tree;
    };
    for (const Row &row : std::vector<Row>{
             {"k = [1, 2, 3];", R"(k["9","2","3"])"},
             {"k = [];", R"(k["9"])"},
             {"k = 1; k = 2;", R"(k["9"] k["2"])"},
         }) {
        const ConfigPtr config = parsed(row.text);
        EXPECT_EQ(config_set_int(config.get(), "k", 9), 1) << row.text;
        EXPECT_EQ(dump(config.get()), row.tree);
    }
    const ConfigPtr config = parsed("k = [];");
    config_set_str(config.get(), "k", "x");
    EXPECT_EQ(config_get_array_len(config.get(), "k"), 1);
}

// A query for calibration.cam.relative_to would find the outer key by inheritance, but a setter
// must not follow it, or writing to cam would change calibration. It creates a key inside cam,
// which later queries meet first.
TEST(ConfigSet, DoesNotInheritAndShadowsTheOuterKey) {
    const ConfigPtr config = parsed("calibration { relative_to = body; cam { } }");
    EXPECT_EQ(config_set_str(config.get(), "calibration.cam.relative_to", "laser"), 1);
    EXPECT_EQ(dump(config.get()),
              R"(calibration{relative_to["body"] cam{relative_to["laser"]}})");
    const char *outer = nullptr;
    const char *inner = nullptr;
    config_get_str(config.get(), "calibration.relative_to", &outer);
    config_get_str(config.get(), "calibration.cam.relative_to", &inner);
    EXPECT_STREQ(outer, "body");
    EXPECT_STREQ(inner, "laser");
}

// A setter may neither turn a container into a value nor go down through a value, even an empty
// array. It must refuse before changing anything, as a half-built path would show up in the dump.
TEST(ConfigSet, RefusesContainersAndPathsThroughValues) {
    const int ints[] = {1};
    const double doubles[] = {1};
    const char *texts[] = {"x"};
    // All eight setters are brought to one signature so that each meets the same keys. The array
    // setters capture the local arrays by reference, which is valid because the lambdas never
    // leave this test. The last entry passes a count of 0, which is allowed in itself, so its
    // refusals come from the key alone.
    const std::vector<std::function<int(Config *, const char *)>> setters = {
        [](Config *c, const char *k) { return config_set_int(c, k, 1); },
        [](Config *c, const char *k) { return config_set_boolean(c, k, 1); },
        [](Config *c, const char *k) { return config_set_double(c, k, 1); },
        [](Config *c, const char *k) { return config_set_str(c, k, "x"); },
        [&](Config *c, const char *k) { return config_set_int_array(c, k, ints, 1); },
        [&](Config *c, const char *k) { return config_set_boolean_array(c, k, ints, 1); },
        [&](Config *c, const char *k) { return config_set_double_array(c, k, doubles, 1); },
        [&](Config *c, const char *k) { return config_set_str_array(c, k, texts, 1); },
        [&](Config *c, const char *k) { return config_set_int_array(c, k, ints, 0); },
    };
    const std::string text = "a = [1]; b { c = 2; } e = [];";
    const ConfigPtr config = parsed(text);
    const std::string before = dump(config.get());
    for (size_t i = 0; i < setters.size(); ++i) {
        // In order: a container, a child of a value, a deeper path through a value, a child of an
        // empty array, and a value in the middle of a nested path.
        for (const char *key : {"b", "a.x", "a.x.y", "e.x", "b.c.d"}) {
            EXPECT_EQ(setters[i](config.get(), key), -1) << "setter " << i << " on " << key;
            // One tree serves all the calls, so every refusal has to leave it exactly as it was
            // for the next comparison to mean anything.
            EXPECT_EQ(dump(config.get()), before) << "setter " << i << " on " << key;
        }
    }
    // The key e would accept an array; here the negative count is the reason for the refusal.
    EXPECT_EQ(config_set_int_array(config.get(), "e", ints, -1), -1);
    EXPECT_EQ(dump(config.get()), before);
}

// Unlike the scalar setters, the array setters discard all old values, so four values shrink to
// two or three. The key keeps its place before m. A null array is accepted with a count of 0 and
// leaves k[] in the tree.
TEST(ConfigSetArray, OneValuePerElementReplacingAll) {
    const int ints[] = {1, -2, 3};
    const int flags[] = {1, 0, 5};
    const double doubles[] = {0.5, 1e-7};
    const char *texts[] = {"a b", "c"};
    struct Row {
        std::function<int(Config *)> set;
        std::string tree;
    };
    for (const Row &row : std::vector<Row>{
             {[&](Config *c) { return config_set_int_array(c, "k", ints, 3); },
              R"(k["1","-2","3"] m["0"])"},
             {[&](Config *c) { return config_set_boolean_array(c, "k", flags, 3); },
              R"(k["true","false","true"] m["0"])"},
             {[&](Config *c) { return config_set_double_array(c, "k", doubles, 2); },
              R"(k["0.500000","0.000000"] m["0"])"},
             {[&](Config *c) { return config_set_str_array(c, "k", texts, 2); },
              R"(k["a b","c"] m["0"])"},
             {[&](Config *c) { return config_set_int_array(c, "k", nullptr, 0); },
              R"(k[] m["0"])"},
             {[&](Config *c) { return config_set_str_array(c, "n.k", texts, 1); },
              R"(k["7","8","9","10"] m["0"] n{k["a b"]})"},
         }) {
        const ConfigPtr config = parsed("k = [7, 8, 9, 10]; m = 0;");
        EXPECT_EQ(row.set(config.get()), 1) << row.tree;
        EXPECT_EQ(dump(config.get()), row.tree);
    }
}

// The doubles are exact in binary and need no more than six decimals, so they survive the trip
// through text and can be compared with ==. The flag 3 comes back as 1, because only "true" is
// stored.
TEST(ConfigSetArray, TypedQueriesAndPrinterReadBackTheArray) {
    ConfigPtr config(config_alloc());
    const int ints[] = {4, -5, 6};
    const double doubles[] = {0.25, -1.5};
    const int flags[] = {0, 3};
    ASSERT_EQ(config_set_int_array(config.get(), "s.i", ints, 3), 1);
    ASSERT_EQ(config_set_double_array(config.get(), "s.d", doubles, 2), 1);
    ASSERT_EQ(config_set_boolean_array(config.get(), "s.b", flags, 2), 1);
    int int_back[3] = {};
    double double_back[2] = {};
    int flag_back[2] = {};
    EXPECT_EQ(config_get_int_array(config.get(), "s.i", int_back, 3), 3);
    EXPECT_EQ(config_get_double_array(config.get(), "s.d", double_back, 2), 2);
    EXPECT_EQ(config_get_boolean_array(config.get(), "s.b", flag_back, 2), 2);
    EXPECT_EQ(std::vector<int>(int_back, int_back + 3), std::vector<int>(ints, ints + 3));
    EXPECT_EQ(std::vector<double>(double_back, double_back + 2),
              std::vector<double>(doubles, doubles + 2));
    EXPECT_EQ(flag_back[0], 0);
    EXPECT_EQ(flag_back[1], 1);
    // The keys appear in the order in which they were first set, not sorted by name.
    EXPECT_EQ(printed(config.get()),
              "s {\n"
              "    i = [\"4\", \"-5\", \"6\", ];\n"
              "    d = [\"0.250000\", \"-1.500000\", ];\n"
              "    b = [\"false\", \"true\", ];\n"
              "}\n");
}

// The caller's buffers are overwritten after the calls. If the tree kept the pointers, the dump
// would show "!bc" and "!yz".
TEST(ConfigSet, SettersCopyTheirArguments) {
    ConfigPtr config(config_alloc());
    char text[] = "abc";
    char element[] = "xyz";
    const char *elements[] = {element};
    config_set_str(config.get(), "s", text);
    config_set_str_array(config.get(), "a", elements, 1);
    text[0] = element[0] = '!';
    EXPECT_EQ(dump(config.get()), R"(s["abc"] a["xyz"])");
}

// The printed text need not equal the source, since comments vanish and scalars turn into arrays,
// so the trees are compared instead. Printing the second tree must then reproduce the first text
// exactly, which shows that the printed form is stable.
TEST(ConfigRoundTrip, PrintedTreeParsesBackTheSame) {
    const ConfigPtr config = parsed(
        "# vehicle\n"
        "name = \"say \\\"hi\\\" (x, y) [z] {w} = ;\";\n"
        "k = 1; k = [1, 2,]; empty = [];\n"
        "calibration {\n"
        "    relative_to = body;\n"
        "    velodyne.top { }\n"
        "    cam-1 { position = (m) [1.2, -0, 1.9e0]; rpy = [0, 0, 90]; deep { x { } } }\n"
        "    blank = \"\";\n"
        "    spaced = \"a\tb\";\n"
        "}\n"
        "last = 0x10;\n");
    const std::string first = printed(config.get());
    const ConfigPtr again = parse_text(first);
    ASSERT_NE(again, nullptr) << first;
    EXPECT_EQ(dump(again.get()), dump(config.get()));
    EXPECT_EQ(printed(again.get()), first);
}

// The second text holds a backslash followed by a quote, and the third is empty; both have to come
// back as the same stored texts. The empty array must also survive as a key without values.
TEST(ConfigRoundTrip, SetterBuiltTreeParsesBackTheSame) {
    ConfigPtr config(config_alloc());
    const char *texts[] = {"a b", "c\\\"d", ""};
    const double doubles[] = {1.5, -2};
    config_set_str_array(config.get(), "s.texts", texts, 3);
    config_set_double_array(config.get(), "s.numbers", doubles, 2);
    config_set_boolean(config.get(), "s.inner.flag", 1);
    config_set_int_array(config.get(), "none", nullptr, 0);
    const ConfigPtr again = parse_text(printed(config.get()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(dump(again.get()), dump(config.get()));
}

// The setter accepts a '#', but the parser can't read the printed value back, even though it is
// quoted. The closing quote is never seen, so the parse runs to the end of the file and returns no
// tree.
TEST(ConfigRoundTrip, HashInAValueDoesNotParseBack) {
    ConfigPtr config(config_alloc());
    config_set_str(config.get(), "k", "a#b");
    const std::string text = printed(config.get());
    EXPECT_EQ(text, "k = [\"a#b\", ];\n");
    std::string errors;
    EXPECT_EQ(parse_text(text, &errors), nullptr);
    EXPECT_EQ(errors, "t.cfg:2 Error: Expected '\"' but got end-of-file\n");
}

// Runs `work` on a thread whose stack is far too small for one frame per
// nesting level.
void run_on_small_stack(const std::function<void()> &work) {
    // For the 4000 levels of the deep tree this leaves about 16 bytes a level, so a printer that
    // recursed once per level would overflow.
    constexpr size_t kStackBytes = 64 * 1024;
    pthread_attr_t attributes;
    // The ASSERT macros return from the function they stand in, which is why it returns void. The
    // caller carries on after such a failure and has to notice by itself that work never ran.
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kStackBytes), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create wants,
    // so the callable travels through the void pointer. The const removed for that trip is put
    // back here.
    auto run = [](void *argument) -> void * {
        (*static_cast<const std::function<void()> *>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()> *>(&work)),
              0);
    // The thread uses `work` through a pointer into the caller's frame, so the join must come
    // before the return.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(ConfigDeep, DeepTreePrintsInConstantStack) {
    constexpr int kDepth = 4000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) text += "a{";
    text += "v=1;" + std::string(kDepth, '}');
    const ConfigPtr config = parsed(text);
    ASSERT_NE(config, nullptr);
    // Each level prints "a {" and "}" lines indented by four blanks a level.
    size_t expected = 4 * static_cast<size_t>(kDepth) + std::strlen("v = [\"1\", ];\n");
    // Level 0 adds 4 + 2 = 6 bytes and level 1 adds 8 + 6 = 14. With the innermost line this comes
    // to about 64 MB, so the output goes to a file and only its size is checked.
    for (size_t level = 0; level < kDepth; ++level) expected += 2 * 4 * level + 4 + 2;

    TempDir dir;
    const std::string path = dir.file("deep.txt");
    // Text still buffered in stdout would otherwise be written after the switch and be counted in
    // the file.
    std::fflush(stdout);
    FILE *sink = std::fopen(path.c_str(), "w");
    ASSERT_NE(sink, nullptr);
    // Keeps the real standard output alive under another descriptor while descriptor 1 points at
    // the file.
    const int saved = dup(1);
    dup2(fileno(sink), 1);
    // Stays -1 if the thread could not be started, so the check below fails in that case too.
    int result = -1;
    run_on_small_stack([&] {
        result = config_print(config.get());
        // The buffer has to be emptied while descriptor 1 is still the file, or the tail of the
        // output would go to the restored stream.
        std::fflush(stdout);
    });
    dup2(saved, 1);
    close(saved);
    std::fclose(sink);
    EXPECT_EQ(result, 0);
    FILE *written = std::fopen(path.c_str(), "r");
    ASSERT_NE(written, nullptr);
    std::fseek(written, 0, SEEK_END);
    EXPECT_EQ(static_cast<size_t>(std::ftell(written)), expected);
    std::fclose(written);
}

// The path is 999999 times "a." and a final v, so one stack frame per component, in setting or in
// looking up, would mean a million frames.
TEST(ConfigDeep, MillionComponentPathIsSetAndReadBack) {
    constexpr int kComponents = 1000000;
    std::string path;
    path.reserve(2 * kComponents);
    for (int i = 1; i < kComponents; ++i) path += "a.";
    path += 'v';
    ConfigPtr config(config_alloc());
    ASSERT_EQ(config_set_int(config.get(), path.c_str(), 1), 1);
    // The second call has to find the existing chain rather than build another: the value becomes
    // 2 and the root still has a single child.
    ASSERT_EQ(config_set_int(config.get(), path.c_str(), 2), 1);
    int value = 0;
    EXPECT_EQ(config_get_int(config.get(), path.c_str(), &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(config_get_num_subkeys(config.get(), nullptr), 1);
}

}  // namespace
