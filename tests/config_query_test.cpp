// Typed queries on a parsed configuration.
#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "config_fixture.h"

namespace {

using ostrel::test::capture;
using ostrel::test::ConfigPtr;
using ostrel::test::Output;
using ostrel::test::parsed;

// The first value's text, or nullopt when the query fails.
std::optional<std::string> str_at(const Config *config, const char *key) {
    // The text is copied into the returned string, so the result doesn't depend on the tree
    // staying alive.
    const char *value = nullptr;
    if (config_get_str(config, key, &value) != 0) return std::nullopt;
    return value;
}

// Every component but the last must exist exactly where the path says. The last one is searched in
// the container reached, then in each enclosing one up to the root. For a.b.k the search tries b,
// then a, then the top level, where the first k gives "1".
TEST(ConfigLookup, OnlyTheLastComponentIsInherited) {
    const ConfigPtr config =
        parsed("k = 1; k = 2; a { x = 1; y = 3; b { y = 2; } c { } } m { v = 4; }");
    struct Row {
        const char *path;
        // Kept apart from the value because a container exists as a key but has no text to return.
        int has_key;
        std::optional<std::string> value;
    };
    for (const Row &row : std::vector<Row>{
             {"a.b.x", 1, "1"},            // inherited from a
             {"a.b.y", 1, "2"},            // the nearest one wins
             {"a.x.y", 1, "3"},            // x has no children: searched around x
             {"a.b.k", 1, "1"},            // from the top level, first duplicate
             {"k", 1, "1"},
             {"a.m.y", 0, std::nullopt},   // a middle component must exist
             {"a.m.v", 0, std::nullopt},   // not even when it exists elsewhere
             {"x", 0, std::nullopt},       // not inherited downwards
             {"a.b", 1, std::nullopt},     // a container
             {"a.c.b", 1, std::nullopt},   // a container, inherited
             {"A.b.y", 0, std::nullopt},   // names are case-sensitive
             {"", 0, std::nullopt},        // the root is never a result
             {"a.", 0, std::nullopt},
             {"a..x", 0, std::nullopt},
         }) {
        EXPECT_EQ(config_has_key(config.get(), row.path), row.has_key) << row.path;
        // A container found by name must make the text query fail, and not send it further
        // outwards for a value of the same name.
        EXPECT_EQ(str_at(config.get(), row.path), row.value) << row.path;
    }
}

// One value converted by a scalar query; a failure prints the cast message.
struct CastCase {
    // Quotes written here are part of the file syntax and not of the value.
    const char *value;  // as written in the file
    int result;
    // On failure this may still differ from 99, because the numeric queries store the part they
    // could read.
    double converted;   // the output after the call (99 before it)
};

// T follows the query's output type. All comparisons are made as double, which holds every 32-bit
// int exactly, so one table type serves all three queries.
template <typename T>
void check_casts(int (*query)(const Config *, const char *, T *), const char *type,
                 const std::vector<CastCase> &cases) {
    for (const CastCase &c : cases) {
        const ConfigPtr config = parsed(std::string("k = ") + c.value + ";");
        T value = 99;
        int result = 0;
        const Output output = capture([&] { result = query(config.get(), "k", &value); });
        EXPECT_EQ(result, c.result) << c.value;
        // NaN is unequal even to itself, so EXPECT_EQ could never succeed for it.
        if (std::isnan(c.converted)) {
            EXPECT_TRUE(std::isnan(static_cast<double>(value))) << c.value;
        } else {
            EXPECT_EQ(static_cast<double>(value), c.converted) << c.value;
        }
        // The message quotes the stored text, which lacks the quotes of the file: "\"7 \"" is
        // reported as "7 ", with its trailing blank.
        std::string text = c.value;
        if (text.front() == '"') text = text.substr(1, text.size() - 2);
        // Success must be silent, and a failure must give exactly this one message.
        EXPECT_EQ(output.err, c.result == 0 ? ""
                                            : "Error: key \"k\" (\"" + text +
                                                  "\") did not cast properly to " + type + "\n")
            << c.value;
    }
}

// The base follows the prefix: 0x10 is 16 and 010 is octal 8. 08 therefore stops before the 8 and
// fails with 0 stored. Leading blanks and a plus sign are accepted, but anything left after the
// number is a failure, though the prefix is still written: 12abc fails and stores 12. Values
// outside 32 bits are no failure: 4294967297 is 2^32 + 1 and becomes 1.
TEST(ConfigConversions, Integers) {
    check_casts<int>(config_get_int, "int",
                     {{"42", 0, 42},
                      {"-12", 0, -12},
                      {"0x10", 0, 16},
                      {"0X1f", 0, 31},
                      {"010", 0, 8},
                      {"\" 7\"", 0, 7},
                      {"\"+5\"", 0, 5},
                      {"4294967297", 0, 1},  // narrowed to 32 bits
                      {"-2147483649", 0, 2147483647},
                      {"\"7 \"", -1, 7},
                      {"12abc", -1, 12},
                      {"abc", -1, 0},
                      {"1.5", -1, 1},
                      {"08", -1, 0},
                      {"\"\"", -1, 0}});
}

TEST(ConfigConversions, Booleans) {
    check_casts<int>(config_get_boolean, "boolean",
                     {{"y", 0, 1},     {"YES", 0, 1},   {"True", 0, 1},  {"1", 0, 1},
                      {"n", 0, 0},     {"No", 0, 0},    {"FALSE", 0, 0}, {"0", 0, 0},
                      {"2", -1, 99},   {"on", -1, 99},  {"off", -1, 99}, {"01", -1, 99},
                      {"1.0", -1, 99}, {"yess", -1, 99}, {"\" y\"", -1, 99}, {"\"\"", -1, 99}});
}

// Hexadecimal floats, infinities and NaN are accepted: 0x1p4 is 1 times 2 to the 4th, or 16. As
// with integers, a failure keeps what was read, so 1e stores 1 and leaves the e over.
TEST(ConfigConversions, Doubles) {
    check_casts<double>(config_get_double, "double",
                        {{"1.5", 0, 1.5},
                         {"-1.5e3", 0, -1500},
                         {"0x1p4", 0, 16},
                         {"\" 2.5\"", 0, 2.5},
                         {"inf", 0, INFINITY},
                         {"-Infinity", 0, -INFINITY},
                         {"NaN", 0, NAN},
                         {"12", 0, 12},
                         {"\"2.5 \"", -1, 2.5},
                         {"1e", -1, 1},
                         {"x", -1, 0}});
}

// Having no value to convert is an ordinary outcome for the caller to handle, so nothing is
// printed, in contrast to a value that does not convert. The four keys are an absent one, a
// container, an empty array and a path with a missing middle component.
TEST(ConfigQueries, MissingContainerOrEmptyFailsSilentlyAndWritesNothing) {
    const ConfigPtr config = parsed("c { v = 1; } e = [];");
    for (const char *key : {"missing", "c", "e", "c.v.w.z"}) {
        int i = 99;
        double d = 99;
        const char *s = "untouched";
        const Output output = capture([&] {
            EXPECT_EQ(config_get_int(config.get(), key, &i), -1) << key;
            EXPECT_EQ(config_get_boolean(config.get(), key, &i), -1) << key;
            EXPECT_EQ(config_get_double(config.get(), key, &d), -1) << key;
            EXPECT_EQ(config_get_str(config.get(), key, &s), -1) << key;
        });
        EXPECT_EQ(i, 99);
        EXPECT_EQ(d, 99);
        EXPECT_STREQ(s, "untouched");
        EXPECT_EQ(output.err + output.out, "");
    }
}

// The surplus values are ignored and the call still succeeds.
TEST(ConfigQueries, ArrayIsReadAsScalarThroughItsFirstValue) {
    const ConfigPtr config = parsed("k = [1, 2, 3, 4];");
    int value = 0;
    EXPECT_EQ(config_get_int(config.get(), "k", &value), 0);
    EXPECT_EQ(value, 1);
}

// The caller gets the default whatever the reason for the failure, but a value that is present and
// malformed is still reported on standard error.
TEST(ConfigQueries, DefaultsOnAnyFailureWithTheConversionMessage) {
    const ConfigPtr config = parsed("i = 5; b = no; d = 2.5; s = text; bad = abc; c { }");
    const char *fallback = "fallback";
    const Output quiet = capture([&] {
        EXPECT_EQ(config_get_int_or_default(config.get(), "i", 9), 5);
        EXPECT_EQ(config_get_boolean_or_default(config.get(), "b", 1), 0);
        EXPECT_EQ(config_get_double_or_default(config.get(), "d", 9.5), 2.5);
        EXPECT_STREQ(config_get_str_or_default(config.get(), "s", fallback), "text");
        EXPECT_EQ(config_get_int_or_default(config.get(), "missing", 9), 9);
        // The default is handed back as given: -3 is not turned into 1.
        EXPECT_EQ(config_get_boolean_or_default(config.get(), "c", -3), -3);
        EXPECT_EQ(config_get_double_or_default(config.get(), "missing", 9.5), 9.5);
        // Both sides are pointers, so this checks that the very same fallback pointer comes back,
        // not merely an equal text.
        EXPECT_EQ(config_get_str_or_default(config.get(), "c", fallback), fallback);
    });
    EXPECT_EQ(quiet.err + quiet.out, "");
    const Output noisy = capture([&] {
        // The plain query would have stored 0 for abc, so this also shows that a partly converted
        // value doesn't replace the default.
        EXPECT_EQ(config_get_int_or_default(config.get(), "bad", 9), 9);
        EXPECT_EQ(config_get_double_or_default(config.get(), "bad", 9.5), 9.5);
    });
    EXPECT_EQ(noisy.err,
              "Error: key \"bad\" (\"abc\") did not cast properly to int\n"
              "Error: key \"bad\" (\"abc\") did not cast properly to double\n");
}

TEST(ConfigQueries, FailingQueriesReturnThePresentValue) {
    const ConfigPtr config = parsed("d = 2.5; s = text;");
    const char *tree_text = nullptr;
    ASSERT_EQ(config_get_str(config.get(), "s", &tree_text), 0);
    // The pointers are compared, so the returned text must be the tree's own and not a copy.
    EXPECT_EQ(config_get_str_or_fail(config.get(), "s"), tree_text);
    EXPECT_EQ(config_get_double_or_fail(config.get(), "d"), 2.5);
}

// Runs `query` in a child whose standard output is its standard error, so
// that both streams can be matched.
template <typename Query>
void expect_abort(Query query, const char *pattern) {
    // EXPECT_EXIT runs the block in a child process and matches only that child's standard error,
    // hence the redirection before the query. Since abort doesn't promise to flush stdio buffers,
    // the pattern matches only if the query has pushed its message out first.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            query();
        },
        testing::KilledBySignal(SIGABRT), pattern);
}

// GoogleTest runs suites whose names end in DeathTest before the others. Containers and empty
// arrays get the same "Missing" message as absent keys.
TEST(ConfigQueriesDeathTest, FailingQueriesPrintOnStdoutAndAbort) {
    const ConfigPtr config = parsed("bad = abc; c { } e = [];");
    const Config *c = config.get();
    // The anchors make the pattern cover the whole output, so an additional message would fail the
    // test.
    expect_abort([c] { config_get_str_or_fail(c, "missing"); }, "^Missing config key: missing\n$");
    expect_abort([c] { config_get_str_or_fail(c, "c"); }, "^Missing config key: c\n$");
    expect_abort([c] { config_get_double_or_fail(c, "e"); }, "^Missing config key: e\n$");
    // The value exists here, so the conversion message comes first and the abort message follows.
    // The parentheses are escaped because the pattern is a regular expression.
    expect_abort([c] { config_get_double_or_fail(c, "bad"); },
                 "^Error: key \"bad\" \\(\"abc\"\\) did not cast properly to double\n"
                 "Missing config key: bad\n$");
}

// expect_abort merges the two streams and can't tell them apart. Here standard output is thrown
// away, so the empty pattern proves that nothing of the message went to standard error.
TEST(ConfigQueriesDeathTest, FailingQueryMessageGoesToStdout) {
    const ConfigPtr config = parsed("");
    EXPECT_EXIT(
        {
            dup2(open("/dev/null", O_WRONLY), 1);
            config_get_str_or_fail(config.get(), "missing");
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

// One array query, with each output slot as text and "." for a slot it left
// untouched, so that all four types share the tables below.
struct ArrayQuery {
    const char *name;
    // Differs from name for one type: this warning says "integer", while the cast messages say
    // "int".
    std::string short_word;  // in the short-read warning
    // Returns the query's own result; slots also covers the spare elements behind the capacity.
    int (*read)(const Config *, const char *, int capacity, std::vector<std::string> *slots);
};

// The query is a template argument rather than a parameter, so each instantiation is an ordinary
// function with the same signature and can be stored in ArrayQuery::read.
template <typename T, int (*query)(const Config *, const char *, T *, int)>
int read_array(const Config *config, const char *key, int capacity,
               std::vector<std::string> *slots) {
    // The marker must be a value that no query in these tests yields. For strings it is the
    // address of a literal, which can't be an address inside the tree.
    T sentinel;
    if constexpr (std::is_same_v<T, const char *>) {
        sentinel = "untouched";
    } else {
        sentinel = T(-7);
    }
    // Room for a few slots beyond the capacity, to see that none is written.
    std::vector<T> values(static_cast<size_t>(std::max(capacity, 0)) + 2, sentinel);
    // A negative capacity is passed on unchanged, while the buffer then has just its two spare
    // elements.
    const int result = query(config, key, values.data(), capacity);
    slots->clear();
    for (const T &v : values) {
        // For strings this compares addresses, so a stored text counts as written whatever it
        // says.
        if (v == sentinel) {
            slots->push_back(".");
        } else if constexpr (std::is_same_v<T, const char *>) {
            slots->push_back(v);
        } else {
            // Default stream formatting drops the decimals of whole doubles, so 16.0 and the int
            // 16 both read "16".
            std::ostringstream text;
            text << v;
            slots->push_back(text.str());
        }
    }
    return result;
}

// The order matters: ConvertEachValue pairs its rows with these entries by index and uses entry 1
// as the boolean query.
const std::vector<ArrayQuery> kArrayQueries = {
    {"int", "integer", read_array<int, config_get_int_array>},
    {"boolean", "boolean", read_array<int, config_get_boolean_array>},
    {"double", "double", read_array<double, config_get_double_array>},
    {"string", "string", read_array<const char *, config_get_str_array>},
};

// Only 0 and 1 are used as values, because they convert under all four types. Surplus values are
// dropped without a word, whereas asking for more than there are gives a warning and the number
// actually read. A capacity of zero or less reads nothing and doesn't warn.
TEST(ConfigArrays, ReadCountSurplusAndShortReadWarning) {
    const ConfigPtr config = parsed("k = [1, 0, 1, 0]; one = 1; e = [];");
    struct Row {
        const char *key;
        int capacity;
        int result;
        const char *warning_counts;  // "n of capacity", or null for no warning
    };
    for (const ArrayQuery &q : kArrayQueries) {
        for (const Row &row : std::vector<Row>{{"k", 3, 3, nullptr},
                                               {"k", 4, 4, nullptr},
                                               {"k", 6, 4, "4 of 6"},
                                               {"one", 3, 1, "1 of 3"},
                                               {"e", 3, 0, "0 of 3"},
                                               {"k", 0, 0, nullptr},
                                               {"k", -1, 0, nullptr}}) {
            std::vector<std::string> slots;
            int result = 0;
            const Output output =
                capture([&] { result = q.read(config.get(), row.key, row.capacity, &slots); });
            EXPECT_EQ(result, row.result) << q.name << " " << row.key << " " << row.capacity;
            for (size_t i = 0; i < slots.size(); ++i) {
                // Checks both directions at once: each slot below the result was written and each
                // one from there on was not. For k with capacity 3 that means slots 0 to 2 are
                // filled and 3 and 4 untouched. The cast is fine since no row expects a negative
                // result.
                EXPECT_EQ(slots[i] == ".", i >= static_cast<size_t>(row.result))
                    << q.name << " slot " << i;
            }
            EXPECT_EQ(output.err, row.warning_counts == nullptr
                                      ? ""
                                      : "WARNING: Config: only read " +
                                            std::string(row.warning_counts) + " values for " +
                                            q.short_word + " array\n         " + row.key + "\n")
                << q.name << " " << row.key << " " << row.capacity;
        }
    }
}

// Conversion stops at the first value that fails, and the call returns -1 instead of a count, yet
// the slots filled before it stay filled. The failing slot follows the scalar rules: int stores -3
// from -3.5e1, double stores 0 from yes, and boolean stores nothing. Strings need no conversion
// and can't fail this way.
TEST(ConfigArrays, ConvertEachValue) {
    const ConfigPtr config = parsed("k = [0x10, 1, -3.5e1, \" 0\", yes];");
    struct Row {
        const char *name;
        int result;
        // Seven entries: the capacity of 5 plus the two spare elements of read_array.
        std::vector<std::string> slots;
        // Two lines per failure, first the scalar conversion's message and then the array query's
        // own warning.
        std::string errors;
    };
    const std::vector<Row> rows = {
        {"int", -1, {"16", "1", "-3", ".", ".", ".", "."},
         "Error: key \"k\" (\"-3.5e1\") did not cast properly to int\n"
         "WARNING: Config: cast error parsing int array k\n"},
        {"boolean", -1, {".", ".", ".", ".", ".", ".", "."},
         "Error: key \"k\" (\"0x10\") did not cast properly to boolean\n"
         "WARNING: Config: cast error parsing boolean array k\n"},
        {"double", -1, {"16", "1", "-35", "0", "0", ".", "."},
         "Error: key \"k\" (\"yes\") did not cast properly to double\n"
         "WARNING: Config: cast error parsing double array k\n"},
        {"string", 5, {"0x10", "1", "-3.5e1", " 0", "yes", ".", "."}, ""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // Guards the pairing by index, should either table be reordered.
        ASSERT_STREQ(kArrayQueries[i].name, rows[i].name);
        std::vector<std::string> slots;
        int result = 0;
        const Output output =
            capture([&] { result = kArrayQueries[i].read(config.get(), "k", 5, &slots); });
        EXPECT_EQ(result, rows[i].result) << rows[i].name;
        EXPECT_EQ(slots, rows[i].slots) << rows[i].name;
        EXPECT_EQ(output.err, rows[i].errors) << rows[i].name;
    }
    // Three good values come before the 2 here, so they are stored. The 0 behind it would convert,
    // but is never reached.
    const ConfigPtr booleans = parsed("k = [yes, No, 1, 2, 0];");
    std::vector<std::string> slots;
    const Output output = capture([&] { kArrayQueries[1].read(booleans.get(), "k", 5, &slots); });
    EXPECT_EQ(slots, (std::vector<std::string>{"1", "0", "1", ".", ".", ".", "."}));
    EXPECT_EQ(output.err,
              "Error: key \"k\" (\"2\") did not cast properly to boolean\n"
              "WARNING: Config: cast error parsing boolean array k\n");
}

// The result -1 sets these cases apart from an empty array, which gives 0 and a short-read
// warning. Four slots are the capacity of 2 plus the two spare ones.
TEST(ConfigArrays, MissingOrContainerFailsSilently) {
    const ConfigPtr config = parsed("c { v = 1; }");
    for (const ArrayQuery &q : kArrayQueries) {
        for (const char *key : {"missing", "c"}) {
            std::vector<std::string> slots;
            int result = 0;
            const Output output = capture([&] { result = q.read(config.get(), key, 2, &slots); });
            EXPECT_EQ(result, -1) << q.name << " " << key;
            EXPECT_EQ(slots, (std::vector<std::string>{".", ".", ".", "."}));
            EXPECT_EQ(output.err, "");
        }
    }
}

// Equal addresses show that no copy is made, so the texts must not be freed by the caller and are
// usable only as long as the tree keeps them.
TEST(ConfigArrays, TextsAreBorrowedFromTheTree) {
    const ConfigPtr config = parsed("k = [a, b];");
    const char *first = nullptr;
    ASSERT_EQ(config_get_str(config.get(), "k", &first), 0);
    const char *texts[2] = {};
    ASSERT_EQ(config_get_str_array(config.get(), "k", texts, 2), 2);
    EXPECT_EQ(texts[0], first);
}

// A scalar has length 1. An empty array gives a list holding just the terminator, so a null result
// means failure and not "no values".
TEST(ConfigArrays, LengthAndAllocatedCopies) {
    const ConfigPtr config = parsed("k = [a, \"b c\", d]; one = x; e = []; c { }");
    struct Row {
        const char *key;
        int length;
        std::optional<std::vector<std::string>> copies;
    };
    for (const Row &row : std::vector<Row>{{"k", 3, std::vector<std::string>{"a", "b c", "d"}},
                                           {"one", 1, std::vector<std::string>{"x"}},
                                           {"e", 0, std::vector<std::string>{}},
                                           {"c", -1, std::nullopt},
                                           {"missing", -1, std::nullopt}}) {
        EXPECT_EQ(config_get_array_len(config.get(), row.key), row.length) << row.key;
        // The caller owns this list and must hand it to config_str_array_free.
        char **list = config_get_str_array_alloc(config.get(), row.key);
        ASSERT_EQ(list != nullptr, row.copies.has_value()) << row.key;
        if (list == nullptr) continue;
        // Copied out using the known length, after which the entry behind the last must be the
        // null terminator.
        std::vector<std::string> copies(list, list + row.length);
        EXPECT_EQ(copies, *row.copies);
        EXPECT_EQ(list[row.length], nullptr);
        // An empty list has no first text to compare. Otherwise the address must differ from the
        // tree's, the opposite of config_get_str_array.
        if (row.length > 0) {
            const char *tree_text = nullptr;
            config_get_str(config.get(), row.key, &tree_text);
            EXPECT_NE(list[0], tree_text);
        }
        config_str_array_free(list);
    }
    // Null is accepted, so a failed allocation query needs no check before freeing.
    config_str_array_free(nullptr);
}

// Only direct children count, in file order and with duplicates repeated. A null or empty key
// means the root here, although config_has_key finds nothing for "". A value has no children and
// gives 0, not a failure, and the last component is inherited as in other queries.
TEST(ConfigSubkeys, CountAndNamesOfChildren) {
    const ConfigPtr config = parsed("a = 1; b { x = 1; y { } x = 2; } c = [1, 2]; a = 3;");
    struct Row {
        const char *key;
        int count;
        std::optional<std::vector<std::string>> names;
    };
    for (const Row &row : std::vector<Row>{
             {nullptr, 4, std::vector<std::string>{"a", "b", "c", "a"}},
             {"", 4, std::vector<std::string>{"a", "b", "c", "a"}},
             {"b", 3, std::vector<std::string>{"x", "y", "x"}},
             {"b.y", 0, std::vector<std::string>{}},
             {"c", 0, std::vector<std::string>{}},
             {"b.c", 0, std::vector<std::string>{}},  // c inherited from the top level
             {"missing", -1, std::nullopt}}) {
        // Gives failure messages something printable when the key is null.
        const char *label = row.key == nullptr ? "(null)" : row.key;
        EXPECT_EQ(config_get_num_subkeys(config.get(), row.key), row.count) << label;
        char **list = config_get_subkeys(config.get(), row.key);
        ASSERT_EQ(list != nullptr, row.names.has_value()) << label;
        if (list == nullptr) continue;
        EXPECT_EQ(std::vector<std::string>(list, list + row.count), *row.names) << label;
        EXPECT_EQ(list[row.count], nullptr);
        // Subkey lists are released with the same function as string arrays.
        config_str_array_free(list);
    }
}

}  // namespace
